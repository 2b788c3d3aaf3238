#include "TuningCacheAppend.hpp"

#include "TuningCacheStore.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SorrelLite
{
    namespace
    {
        // What an append finds at the end of the file it adds to.
        enum class FileEnd
        {
            Fresh,       // empty, unreadable or no regular file: the record goes after a version line
            LineEnded,   // its last line is whole
            Unfinished,  // its last line lacks its line feed: a write was cut
            VersionLine, // as Unfinished, but the line is a version line
        };

        // Ends a line that an earlier write left unfinished as a lone header
        // line: the reader drops it and the header line before it, so a
        // value line cut inside its last cell is never read with a shorter
        // value.
        constexpr std::string_view kUnfinishedLineEnd = ",transA,solution_index";

        // The longest last line looked at for the version line; a longer one
        // is a record's.
        constexpr off_t kVersionLineLook = 4096;

        // How long an append waits in all for the other appends of this
        // process and for the file's lock, which another process may hold
        // (stopped, say) for as long as it likes; how long it asks for the
        // lock again without sleeping, and its sleeps between asking.
        constexpr auto kLockWait      = std::chrono::milliseconds(500);
        constexpr auto kLockSpin      = std::chrono::microseconds(100);
        constexpr auto kLockPollLeast = std::chrono::microseconds(50);
        constexpr auto kLockPollMost  = std::chrono::milliseconds(2);

        // One lock for every append of the process, to any file, so two
        // threads never interleave bytes or both write a version line.
        // Constant-initialised, so it needs no first-use guard.
        constinit std::timed_mutex writeMutex;

        // A fork waits for an append in progress: the child gets the lock
        // free, and no descriptor of a file's lock (the lock belongs to the
        // open file, so a child that kept the descriptor would keep the file
        // locked until it ended). No append forks, so the forking thread never
        // holds the lock itself.
        void lockForFork()
        {
            writeMutex.lock();
        }
        void unlockAfterFork()
        {
            writeMutex.unlock();
        }
        [[maybe_unused]] const int g_forkHandlers
            = pthread_atfork(lockForFork, unlockAfterFork, unlockAfterFork);

        // Opens without waiting: O_NONBLOCK keeps open() from waiting for the
        // other end of a named pipe, and writes to anything but a regular file
        // from waiting for a reader.
        int openNoWait(const std::string& path, int flags)
        {
            int fd;
            do
                fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
            while(fd < 0 && errno == EINTR);
            return fd;
        }

        // For reading the end and appending; write only where the file cannot
        // be read.
        int openForAppend(const std::string& path, int create)
        {
            const int fd = openNoWait(path, O_RDWR | O_APPEND | create);
            return fd >= 0 || errno != EACCES ? fd : openNoWait(path, O_WRONLY | O_APPEND | create);
        }

        // The file's lock, which every append of this store, in any process,
        // holds from its look at the end of the file to its last write: so no
        // append lands inside another, and each looks at an end that the
        // others left, cut or whole. Polled, so that a holder that never lets
        // go costs a bounded wait: first without sleeping, for about as long
        // as another append holds it, then with growing sleeps.
        bool lockFile(int fd, std::chrono::steady_clock::time_point deadline)
        {
            const auto                          start = std::chrono::steady_clock::now();
            std::chrono::steady_clock::duration pause = kLockPollLeast;
            for(;;)
            {
                if(flock(fd, LOCK_EX | LOCK_NB) == 0)
                    return true;
                if(errno == EINTR)
                    continue;
                const auto now = std::chrono::steady_clock::now();
                if(errno != EWOULDBLOCK || now >= deadline)
                    return false;
                if(now - start < kLockSpin)
                {
                    std::this_thread::yield();
                    continue;
                }
                std::this_thread::sleep_for(std::min(pause, deadline - now));
                pause = std::min<std::chrono::steady_clock::duration>(2 * pause, kLockPollMost);
            }
        }

        FileEnd fileEnd(int fd, const struct stat& status)
        {
            // A device has no end to look at, and what a read of it would get
            // (a terminal's typed input) belongs to its readers.
            if(!S_ISREG(status.st_mode))
                return FileEnd::Fresh;
            char last = '\n';
            if(status.st_size == 0 || pread(fd, &last, 1, status.st_size - 1) != 1)
                return FileEnd::Fresh;
            if(last == '\n')
                return FileEnd::LineEnded;
            // A version line starts with its header, as the writer puts it;
            // a record's line never does.
            std::array<char, kVersionLineLook> tail;
            const off_t   from = std::max<off_t>(0, status.st_size - kVersionLineLook);
            const ssize_t got  = pread(fd, tail.data(), size_t(status.st_size - from), from);
            if(got != status.st_size - from)
                return FileEnd::Unfinished;
            std::string_view line(tail.data(), size_t(got));
            const size_t     feed = line.rfind('\n');
            if(feed == std::string_view::npos && from > 0)
                return FileEnd::Unfinished;
            line = line.substr(feed == std::string_view::npos ? 0 : feed + 1);
            return isTuningVersionLine(line) ? FileEnd::VersionLine : FileEnd::Unfinished;
        }

        bool writeAll(int fd, std::string_view bytes)
        {
            while(!bytes.empty())
            {
                const ssize_t written = write(fd, bytes.data(), bytes.size());
                if(written < 0 && errno == EINTR)
                    continue;
                if(written <= 0)
                    return false;
                bytes.remove_prefix(static_cast<size_t>(written));
            }
            return true;
        }
    }

    bool appendTuningRow(const std::string& path, const std::string& row, const std::string& buildStamp)
    {
        if(path.empty() || !tuningRowReadsBack(row))
            return false;
        const std::optional<std::string> version = tuningVersionLine(buildStamp);

        const auto                         deadline = std::chrono::steady_clock::now() + kLockWait;
        std::unique_lock<std::timed_mutex> lock(writeMutex, deadline);
        if(!lock.owns_lock())
            return false;
        // A file that would get a version line that does not read back is
        // refused, and not created either.
        const int fd = openForAppend(path, version ? O_CREAT : 0);
        if(fd < 0)
            return false;
        struct stat status;
        bool        written = fstat(fd, &status) == 0 && !S_ISFIFO(status.st_mode);
        // Only a regular file has an end to look at, so only its appends take
        // turns; its writes may wait as a file's do. Writes to anything else
        // stay non-blocking. The end is looked at once the lock is held: the
        // holder this append waited for may have moved it, or left it cut.
        if(written && S_ISREG(status.st_mode))
            written = lockFile(fd, deadline) && fstat(fd, &status) == 0 && fcntl(fd, F_SETFL, O_APPEND) == 0;
        const FileEnd end = written ? fileEnd(fd, status) : FileEnd::Fresh;
        written           = written && (end != FileEnd::Fresh || version);
        if(written)
        {
            // A leading line feed puts the record on lines of its own even
            // after a line that an earlier write left unfinished.
            std::string bytes = end == FileEnd::Fresh ? *version : "\n";
            if(end == FileEnd::Unfinished)
                bytes.insert(0, kUnfinishedLineEnd);
            bytes += row;
            written = writeAll(fd, bytes);
        }
        return close(fd) == 0 && written;
    }
}
