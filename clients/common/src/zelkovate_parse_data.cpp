// Data-file front end.
#include "zelkovate_parse_data.hpp"

#include "utility.hpp"
#include "zelkovate_data.hpp"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace
{
// One shell word whatever the text holds: single-quoted, a quote inside
// written as '\''. The shell then expands nothing in it.
std::string shell_word(const std::string& text)
{
    std::string word = "'";
    for(char c : text)
    {
        if(c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    word += '\'';
    return word;
}

// Removes `path` once this process and every process holding the returned
// descriptor are gone, however they end: an abort or a fatal signal runs no
// exit handler. A shell in a session of its own (so the terminal's and the
// process group's signals miss it) waits for the end of a pipe whose write
// end, the returned descriptor (close-on-exec), stays open until then. Best
// effort: without the helper (-1) the exit handlers still remove the file.
int remove_when_gone(const std::string& path)
{
    int ends[2];
    if(pipe2(ends, O_CLOEXEC) != 0)
        return -1;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Holding none of our descriptors, it keeps no reader of ours waiting.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    char        shell[]  = "sh";
    char        option[] = "-c";
    char        script[] = "trap '' HUP INT TERM; cd /; while read -r _; do :; done; exec rm -f -- \"$1\"";
    std::string name     = path;
    char*       argv[]   = {shell, option, script, shell, name.data(), nullptr};
    pid_t       pid      = 0;
    if(posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ) != 0)
    {
        close(ends[1]);
        ends[1] = -1;
    }

    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[0]);
    return ends[1];
}

// Runs the generator on `yaml` and returns the binary test-data file it
// wrote; a failed run removes that file and ends the process with status 1.
std::string zelkovate_parse_yaml(const std::string& yaml)
{
    const std::string tmp   = zelkovate_tempname();
    const int         watch = remove_when_gone(tmp);
    const std::string exepath = zelkovate_exepath();
    // "--" ends the options: a path that begins with "-" is still the path.
    const std::string command = shell_word(exepath + "zelkovate_gentest.py") + " --template "
                                + shell_word(exepath + "zelkovate_template.yaml") + " -o "
                                + shell_word(tmp) + " -- " + shell_word(yaml);

    zelkovate_internal_ostream::cerr() << command.c_str() << std::endl;

    // The generator's shell and everything it starts inherit a copy of the
    // helper's pipe without close-on-exec: a generator that outlives a killed
    // client and then writes its output still sees that output removed.
    const int inherited = watch < 0 ? -1 : fcntl(watch, F_DUPFD, 3);
    // Success only for a normal end with exit code 0; -1 (no shell) fails too.
    int status = std::system(command.c_str());
    if(inherited >= 0)
        close(inherited);
    if((status & 0xff7f) != 0)
    {
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        std::exit(1);
    }
    return tmp;
}
} // namespace

bool zelkovate_parse_data(int& argc, char** argv, const std::string& default_file)
{
    std::string filename;
    bool        yaml   = false;
    bool        help   = false;
    char**      argv_p = argv + 1;

    for(int i = 1; argv[i]; ++i)
    {
        if(!std::strcmp(argv[i], "--data") || !std::strcmp(argv[i], "--yaml"))
        {
            if(!filename.empty())
            {
                zelkovate_internal_ostream::cerr()
                    << "Only one of the --yaml and --data options may be specified" << std::endl;
                std::exit(1);
            }
            if(!argv[i + 1] || !*argv[i + 1])
            {
                zelkovate_internal_ostream::cerr()
                    << "The " << argv[i] << " option requires an argument" << std::endl;
                std::exit(1);
            }
            yaml     = !std::strcmp(argv[i], "--yaml");
            filename = argv[++i];
        }
        else
        {
            *argv_p++ = argv[i];
            if(!help && (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")))
            {
                help = true;
                zelkovate_internal_ostream::cout()
                    << "\n"
                    << argv[0] << " [ --data <path> | --yaml <path> ] <options> ...\n"
                    << std::endl;
            }
        }
    }
    *argv_p = nullptr;
    argc    = static_cast<int>(argv_p - argv);

    if(filename.empty())
        filename = default_file;
    else if(filename == "-")
        filename = "/dev/stdin";

    if(yaml)
        filename = zelkovate_parse_yaml(filename);

    if(filename.empty())
        return false;
    Zelkovate_TestData::set_filename(filename, yaml);
    return true;
}
