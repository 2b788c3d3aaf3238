// Tuning cache appender: adds one record to a cache file (the format is
// TuningCacheStore.hpp's), beside other appends in this process and others.
#pragma once

#include <string>

namespace SorrelLite
{
    // Appends `row`, a record as formatTuningRow writes it, to the file at
    // `path`: after a version line for `buildStamp` when the file is missing
    // or empty, else after one line feed.
    //
    // True: every byte was written and the file closed without an error.
    // False: the record is not stored whole. Either nothing was written (a
    // refusal, the wait below ran out, the file could not be opened) or a
    // write failed part way (a full disk, a size limit), leaving a cut record
    // that is never read (see the last point).
    //
    // What an append keeps to:
    // - It only adds. It never rewrites or truncates a file, and it reads from
    //   nothing but a regular file, of which it looks only at the end.
    // - Refused at once, false with nothing written: an empty path; a named
    //   pipe (it would wait on another process); a row that would not read
    //   back as written (tuningRowReadsBack: no value the reader refuses, no
    //   text it trims, no layout but the writer's); a version line whose
    //   stamp would not read back, where the file needs one (a missing file
    //   is then not created either).
    // - The lock: on a regular file, an append holds the file's lock (flock)
    //   from its look at the end of the file to its last write, so appends of
    //   this store in other threads and processes never land inside one
    //   another, and each looks at the end that the others left, cut or whole.
    //   A writer that takes no lock is not kept out.
    // - The bounded wait: an append waits at most half a second in all, for
    //   the other appends of its process and for the file's lock (another
    //   process may hold it, stopped or stuck), then returns false, writing
    //   nothing.
    // - Forks: a fork waits for an append in progress on another thread, so a
    //   child can append at once and never inherits a file's lock.
    // - Files that are not regular: a device has no end to look at, so the
    //   record goes after a version line, and what the device holds for its
    //   readers (a terminal's typed input) stays theirs. Its writes never
    //   wait: false where they would have to (a terminal nobody reads, once
    //   full). /dev/null takes every append (true) and stores nothing.
    // - A cut record: a last line without its line feed (a cut write, or a
    //   hand-edited file) is first ended as a lone header line, so the reader
    //   drops the cut record instead of reading a cut cell as a shorter value;
    //   a version line left unfinished gets a plain line feed.
    //
    // What the text cannot show stays the caller's to keep consistent: a
    // conjugate flag without its transpose flag (written as "N", read back
    // unconjugated) and type spellings that do not match the key's types.
    bool appendTuningRow(const std::string& path,
                         const std::string& row,
                         const std::string& buildStamp);
}
