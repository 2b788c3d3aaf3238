// Test helper: collects what is written to a file descriptor (1 or 2) while
// the object lives; the library's log streams write to the descriptors
// directly, so this sees exactly what reaches them.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

class FdCapture
{
public:
    explicit FdCapture(int fd)
        : m_fd(fd)
        , m_file(std::tmpfile())
    {
        std::fflush(nullptr);
        m_saved = dup(fd);
        dup2(fileno(m_file), fd);
    }

    ~FdCapture()
    {
        restore();
        std::fclose(m_file);
    }

    FdCapture(const FdCapture&)            = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    // Ends the capture and returns everything written meanwhile.
    std::string text()
    {
        restore();
        std::string out;
        std::rewind(m_file);
        char   buffer[4096];
        size_t n;
        while((n = std::fread(buffer, 1, sizeof(buffer), m_file)) > 0)
            out.append(buffer, n);
        return out;
    }

private:
    void restore()
    {
        if(m_saved < 0)
            return;
        std::fflush(nullptr);
        dup2(m_saved, m_fd);
        close(m_saved);
        m_saved = -1;
    }

    int   m_fd;
    FILE* m_file;
    int   m_saved = -1;
};
