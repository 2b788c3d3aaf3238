// An environment variable set (or unset) for a scope, for the cases that
// hand a setting to code that reads the environment, or to a child process.
#pragma once

#include <cstdlib>
#include <string>

// Sets `name` to `value` (unsets it when `value` is null) and puts the old
// state back on destruction.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const char* value)
        : m_name(name)
    {
        if(const char* old = std::getenv(name))
        {
            m_old = old;
            m_had = true;
        }
        if(value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if(m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&)            = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::string m_old;
    bool        m_had = false;
};
