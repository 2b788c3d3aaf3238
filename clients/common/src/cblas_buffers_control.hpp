// Test-only control of the reference GEMM's thread buffers: a hook called
// where a fork must not land, between giving back a buffer's storage and
// emptying its slot, with the buffers' lock held, so that a test can hold a
// thread there, and a look at that lock from another thread. Only tests set
// the hook.
#pragma once

namespace zelkovate_cblas::buffers_control
{
// Called on the thread concerned; it may block. Null (the default) for none.
using Hook = void (*)();
void set_hook(Hook hook);

// Whether a fork made now would wait for the buffers' lock, which another
// thread holds; never called on a thread that holds it.
bool fork_would_wait();
} // namespace zelkovate_cblas::buffers_control
