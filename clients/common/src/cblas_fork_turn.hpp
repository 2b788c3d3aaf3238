// OpenBLAS's turn: the reference GEMM's OpenBLAS calls, and forks, one at a
// time.
//
// What it promises:
// - While a thread holds a BlasTurn, OpenBLAS's thread count is 1, so every
//   OpenBLAS call made under it, from any thread, is computed by its caller
//   alone: its bits never depend on OpenBLAS's thread count, and calls on
//   several threads at once never wait for OpenBLAS's own threads. The count
//   in force before is restored as the object ends.
// - BlasTurns on different threads take turns, first come, first served; a
//   thread holds one at a time.
// - A fork takes the turn too, and waits for the BlasTurn that holds it: for
//   every OpenBLAS call made under it. So no call of ours is inside OpenBLAS
//   at a fork, whose locks a child could otherwise wait on for good, and the
//   child finds OpenBLAS as one thread left it. OpenBLAS calls made outside
//   these objects get nothing of this.
// - Forks queue among themselves the same way, and while forks and products
//   both wait they go by turns: each waits for those of its own kind ahead of
//   it and for at most one of the other kind before each of them and before
//   itself, however often other threads fork or multiply. A waiter counts
//   from the moment it queues, so this holds while the next in a line is
//   still waking.
// - A thread that holds a BlasTurn forks without waiting: the object then
//   ends in both processes, each restoring the count.
//
// Hence two deadlocks: a thread that holds a BlasTurn and waits for another
// thread that forks (joins it, say) waits for good, since the fork waits for
// the turn; so does a run of pieces whose caller holds a BlasTurn while one
// of its pieces forks on a helper. The reference GEMM does neither.
#pragma once

#include <cstdint>

namespace zelkovate_cblas
{
class BlasTurn
{
public:
    BlasTurn();
    ~BlasTurn();
    BlasTurn(const BlasTurn&)            = delete;
    BlasTurn& operator=(const BlasTurn&) = delete;

    // OpenBLAS's thread count when the turn was taken, restored at the end.
    int resting_count() const
    {
        return m_resting;
    }

private:
    int m_resting = 1;
};

// Threads that hold or wait for the turn, as products (BlasTurn) and as
// forks. For tests only, which line waiters up before they let the holder
// go; nothing else reads it.
struct TurnLines
{
    uint32_t products, forks;
};
TurnLines turn_lines();
} // namespace zelkovate_cblas
