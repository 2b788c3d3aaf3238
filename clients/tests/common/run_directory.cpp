// A test program's own temporary directory, and the files it makes outside
// it, removed at exit and when a signal ends the program.
#include "run_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace
{
// Read by the signal handler: set before it is installed, never changed.
char  g_directory[PATH_MAX];
pid_t g_owner = 0;

// Files made by mkstemp outside the run's directory until they are
// removed: googletest holds one per captured stream, so a few slots do. A
// slot's name is written once the slot is claimed, and read by the handler
// only once it is ready. Those inside go with the directory, and are not
// all removed through the wrapper (std::filesystem's calls are not), so
// they would fill the slots.
enum SlotState : int
{
    Free,
    Claimed,
    Ready
};
constexpr std::size_t                kSlots = 8;
std::array<std::atomic<int>, kSlots> g_state{};
char                                 g_tracked[kSlots][PATH_MAX];

// SIGPIPE too: a reader of the output that has gone ends the program.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The system call itself: a test program may wrap close()
// (tuning-store-tests does), and a handler must call nothing else.
void close_descriptor(int fd)
{
    syscall(SYS_close, fd);
}

bool is_dot_entry(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Removes what the directory open as `fd` holds, depth first, with
// async-signal-safe calls only; no case's files lie as deep as the limit.
void remove_entries(int fd, int depth)
{
    alignas(dirent64) char buffer[2048];
    ssize_t                got;
    while((got = getdents64(fd, buffer, sizeof buffer)) > 0)
        for(ssize_t at = 0; at < got;)
        {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            if(is_dot_entry(entry->d_name) || unlinkat(fd, entry->d_name, 0) == 0 || errno != EISDIR
               || depth >= 16)
                continue;
            const int sub = openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if(sub >= 0)
            {
                remove_entries(sub, depth + 1);
                close_descriptor(sub);
            }
            unlinkat(fd, entry->d_name, AT_REMOVEDIR);
        }
}

// Removes `path` with everything in it. A process that still makes files
// there (a death test's child that the same signal is ending) can take a
// few passes; once the directory is gone, nothing can be made in it.
void remove_tree(const char* path)
{
    for(int pass = 0; pass < 1000; ++pass)
    {
        const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if(fd < 0)
            return;
        remove_entries(fd, 0);
        close_descriptor(fd);
        if(rmdir(path) == 0 || (errno != ENOTEMPTY && errno != EEXIST))
            return;
    }
}

void remove_run_files()
{
    if(getpid() != g_owner)
        return;
    for(std::size_t slot = 0; slot < kSlots; ++slot)
        if(g_state[slot].load() == Ready)
            unlink(g_tracked[slot]);
    remove_tree(g_directory);
}

// The signal is blocked while its handler runs: raised again with its
// default action, it ends the program once the handler returns.
void end_by_signal(int signal)
{
    remove_run_files();
    struct sigaction action = {};
    action.sa_handler       = SIG_DFL;
    sigaction(signal, &action, nullptr);
    raise(signal);
}
} // namespace

extern "C" int __real_mkstemp(char* name);
extern "C" int __real_remove(const char* name);

// Linked in place of mkstemp and remove (-Wl,--wrap): a file made is
// tracked until it is removed.
extern "C" int __wrap_mkstemp(char* name)
{
    const int         fd     = __real_mkstemp(name);
    const std::size_t inside = std::strlen(g_directory);
    if(fd < 0 || std::strlen(name) >= PATH_MAX
       || (inside > 0 && std::strncmp(name, g_directory, inside) == 0 && name[inside] == '/'))
        return fd;
    for(std::size_t slot = 0; slot < kSlots; ++slot)
        if(int expected = Free; g_state[slot].compare_exchange_strong(expected, Claimed))
        {
            std::strcpy(g_tracked[slot], name);
            g_state[slot].store(Ready);
            break;
        }
    return fd;
}

extern "C" int __wrap_remove(const char* name)
{
    const int removed = __real_remove(name);
    for(std::size_t slot = 0; slot < kSlots; ++slot)
        if(int expected = Ready; g_state[slot].load() == Ready && std::strcmp(g_tracked[slot], name) == 0
                                 && g_state[slot].compare_exchange_strong(expected, Claimed))
            g_state[slot].store(Free);
    return removed;
}

std::string make_run_directory(const std::string& parent, const std::string& program)
{
    std::string pattern = parent + program + "-XXXXXX";
    if(pattern.size() >= sizeof(g_directory))
        return "its path would be too long";
    if(!mkdtemp(pattern.data()))
        return std::strerror(errno);
    std::strcpy(g_directory, pattern.c_str());
    g_owner = getpid();
    if(std::atexit(remove_run_files) != 0)
    {
        remove_tree(g_directory);
        return "its removal at exit cannot be registered";
    }
    setenv("TEST_TMPDIR", g_directory, 1);
    setenv("TMPDIR", g_directory, 1);

    struct sigaction action = {};
    action.sa_handler       = end_by_signal;
    sigemptyset(&action.sa_mask);
    for(const int signal : kEndingSignals)
        sigaddset(&action.sa_mask, signal);
    for(const int signal : kEndingSignals)
        if(struct sigaction current = {}; sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    return "";
}
