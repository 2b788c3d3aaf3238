# Writes the generator script with the build's interpreter on its first line.
#   cmake -DSOURCE=<zelkovate_gentest.py> -DOUTPUT=<path> -DPYTHON=<interpreter> -P write_gentest.cmake
file(READ "${SOURCE}" text)
string(REGEX REPLACE "^#![^\n]*" "#!${PYTHON}" text "${text}")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(CHMOD "${OUTPUT}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                        WORLD_READ WORLD_EXECUTE)
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
