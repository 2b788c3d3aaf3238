// Stand-in for the kernel library's debug settings: two switches, read from
// any thread, set only by tests.
#include <SorrelHost/Debug.hpp>
#include <SorrelHost/debug_test_control.hpp>

#include <atomic>

namespace
{
std::atomic<bool> g_printTensorInfo{false};
std::atomic<int>  g_useExperimentalSelection{0};
} // namespace

namespace SorrelLite
{
Debug& Debug::Instance()
{
    static Debug instance;
    return instance;
}

bool Debug::printTensorInfo() const
{
    return g_printTensorInfo.load(std::memory_order_relaxed);
}

int Debug::useExperimentalSelection() const
{
    return g_useExperimentalSelection.load(std::memory_order_relaxed);
}
} // namespace SorrelLite

void sorrelliteTestSetPrintTensorInfo(bool on)
{
    g_printTensorInfo.store(on, std::memory_order_relaxed);
}

void sorrelliteTestSetUseExperimentalSelection(int option)
{
    g_useExperimentalSelection.store(option, std::memory_order_relaxed);
}

void sorrelliteTestResetDebug()
{
    sorrelliteTestSetPrintTensorInfo(false);
    sorrelliteTestSetUseExperimentalSelection(0);
}
