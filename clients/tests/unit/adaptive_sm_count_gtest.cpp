// The adaptive SM-count estimator: its pure rules, the estimator driven by a
// simulated GPU, its settings from a fake environment, and the client's
// timing guard on the real one.
#include "brunnick_adaptive_sm_count.hpp"
#include "utility.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace brunnick::adaptive_sm;

namespace
{
constexpr uint32_t kCus       = 256; // a reading of kCus is a full reading
// Must stay below kCus, because a full reading means no hint and settleAt would then end at 0. It
// must also stay below the 224 that the higher-reading case uses as its step up.
constexpr uint32_t kContended = 192; // what a probe reaches on a contended GPU

bool allZero(const std::vector<uint32_t>& slots)
{
    return std::all_of(slots.begin(), slots.end(), [](uint32_t s) { return s == 0; });
}

// One launch's options.
struct Options
{
    bool canProbe = true; // may carry a probe (tiny launches may not)
    bool recordOk = true; // a probe it carries reaches the GPU
};

// What happened during one launch.
struct Result
{
    bool probe;   // carried a probe
    bool tick;    // completed a probe interval
    // Set from a change in probesRead(), so a failed probe that is dropped leaves it false, while
    // a probe that finished with no marks sets it.
    bool read;    // took a reading (a zero reading included)
    bool changed; // moved the hint
};
} // namespace

// Stands in for the GPU and the launch path around one estimator: a probe the
// launches carry "finishes" once its compute units are marked and `completed`
// catches up with `recorded`.
class HostUnitAdaptiveSmCount : public testing::Test
{
protected:
    Config                      cfg;
    // The explicit vector is needed: a braced {c_probeSlots, 0} would build a list of two elements
    // instead of c_probeSlots zeros.
    std::vector<uint32_t>       slots = std::vector<uint32_t>(c_probeSlots, 0);
    // Declared after cfg and slots because members are initialised in declaration order and this
    // one uses both. The estimator reads slots through this pointer on later launches, so the
    // vector must not be resized during a case.
    Estimator                   est{cfg, slots.data(), kCus};
    uint32_t                    epoch     = 0; // latest probe handed to a launch
    uint32_t                    completed = 0; // latest probe finished on the GPU
    uint32_t                    recorded  = 0; // latest probe a launch recorded
    // With completed 0xFFFFFFFF and recorded 1 the difference is -2, so the probe is Pending; a
    // plain >= would call it Done. A case may replace this function to simulate a failed probe.
    std::function<ProbeState()> probeState = [this] {
        // Serial-number order, so a wrap of the marks does not finish a probe.
        return int32_t(completed - recorded) >= 0 ? ProbeState::Done : ProbeState::Pending;
    };

    // For a case that changed `cfg` before its first launch.
    void reset()
    {
        // The new estimator hands out marks from the start again, so marks left by the old one
        // would look later than its probes and be counted in its readings.
        clearSlots(slots.data());
        est       = Estimator(cfg, slots.data(), kCus);
        epoch     = 0;
        completed = 0;
        recorded  = 0;
    }

    // Only the first n slots are written. The others keep the marks of earlier probes, as on a GPU
    // where a later probe reaches fewer units, so a reading has to tell old marks from new.
    void markCus(uint32_t e, uint32_t n)
    {
        std::fill_n(slots.begin(), n, e);
    }

    // Plays the launch path in order: report the state of the outstanding probe, let the estimator
    // read it and perhaps hand out a new one, then tell it whether the new one was recorded. The
    // result comes from comparing the estimator before and after.
    Result launch(Options o = {})
    {
        const uint32_t oldHint = est.hint();
        const uint32_t oldRead = est.probesRead();
        // With nothing outstanding, completed equals recorded and probeState() would answer Done
        // for a probe that does not exist, so Pending is passed instead.
        const auto     state   = est.pending() ? probeState() : ProbeState::Pending;
        const uint32_t e       = est.beforeLaunch(o.canProbe, state);
        // Mark 0 means that this launch carries no probe, which is why the marks skip 0 when they
        // wrap.
        if(e != 0)
        {
            epoch = e;
            // A lost probe advances epoch but not recorded, so probeState keeps comparing against
            // the last probe that really reached the GPU.
            if(o.recordOk)
                recorded = e;
            est.afterProbe(o.recordOk);
        }
        // Evaluated after afterProbe, so every flag reflects the finished launch. The launch that
        // completes an interval brings sinceTick() back to 0: with probeEvery 8, that is the
        // eighth launch.
        return {e != 0, est.sinceTick() == 0, est.probesRead() != oldRead, est.hint() != oldHint};
    }

    // n launches; each recorded probe finishes at once with `cus` units marked.
    int runOn(uint32_t cus, uint32_t n, Options o = {})
    {
        int changed = 0;
        for(uint32_t i = 0; i < n; ++i)
        {
            const Result r = launch(o);
            changed += r.changed;
            if(r.probe && o.recordOk)
            {
                // The marks are set after the launch returns, so the reading is taken by the next
                // launch at the earliest. This is why callers add one more launch after the last
                // probe they want read.
                markCus(epoch, cus);
                completed = epoch;
            }
        }
        return changed;
    }

    // n launches whose probes never finish.
    void runPending(uint32_t n, Options o = {})
    {
        for(uint32_t i = 0; i < n; ++i)
            launch(o);
    }

    // The launches up to and including the next tick.
    int runToTick(uint32_t cus, Options o = {})
    {
        // Counts from the current position, not from a fixed interval: with probeEvery 8 and
        // sinceTick() at 1 it makes 7 launches, and right after a tick it makes 8.
        return runOn(cus, cfg.probeEvery - est.sinceTick(), o);
    }

    // The launch after the next tick, which reads the tick's probe.
    Result readAt(uint32_t cus)
    {
        runToTick(cus);
        return launch();
    }

    // Enough launches at `cus` to fill the window and settle the hint there.
    void settleAt(uint32_t cus)
    {
        // With the defaults, 8 and 3, this is 25 launches. Probes go out on launches 1, 8, 16 and
        // 24 and are read on 2, 9, 17 and 25; the third reading fills the window. The extra launch
        // leaves no probe pending and sinceTick() at 1, which the cases build on.
        runOn(cus, cfg.probeWindow * cfg.probeEvery + 1);
        ASSERT_EQ(est.hint(), cus);
        ASSERT_EQ(est.missed(), 0u);
    }

    // For every phase of the tick: runs of `run` tiny launches, each followed
    // by one plain launch, must keep the miss count below `missesBelow` and
    // the hint where it settled.
    void tinyRunsBetweenProbes(uint32_t run, uint32_t missesBelow)
    {
        const Options tiny{.canProbe = false};
        // Shifting the start by 0 to probeEvery - 1 launches puts the plain launch at each
        // position within the interval, so the result can't depend on a lucky alignment with the
        // tick.
        for(uint32_t phase = 0; phase < cfg.probeEvery; ++phase)
        {
            SCOPED_TRACE("phase " + std::to_string(phase));
            reset();
            settleAt(kContended);
            runOn(kContended, phase);
            for(uint32_t i = 0; i < 4 * cfg.probeEvery; ++i)
            {
                runOn(kContended, run, tiny);
                // A fatal assertion leaves only this helper, not the test that called it, so the
                // caller must not rely on the state after a failure.
                ASSERT_LT(est.missed(), missesBelow) << "repetition " << i;
                runOn(kContended, 1);
            }
            EXPECT_EQ(est.hint(), kContended);
        }
    }
};

// ---------------------------------------------------------------------------

TEST(HostUnitAdaptiveSmCountPure, smoke_Candidate)
{
    struct Case
    {
        const char* label;
        uint32_t    lo, hi, hint, expected;
    };
    // The hint moves only when both ends of the window lie strictly on one side of it, and then to
    // the smallest reading. No hint, 0, behaves as the whole GPU: 128 and 256 with hint 0 hold,
    // because 256 is at the hint, while 186 and 200 both lie below and give 186.
    const Case cases[] = {
        {"full GPU, no hint", 256, 256, 0, 0},
        {"full GPU, from a hint", 256, 256, 128, 0},
        {"below, agreeing: exact", 186, 186, 0, 186},
        {"below, disagreeing: the smallest", 186, 200, 0, 186},
        {"below a hint: the smallest", 100, 120, 128, 100},
        {"above a hint: the smallest", 200, 230, 128, 200},
        {"above a hint, one at nCu: the smallest", 200, 256, 128, 200},
        {"both sides of a hint: holds", 100, 200, 128, 128},
        {"one at the hint: holds", 128, 200, 128, 128},
        {"full and below, no hint: holds", 128, 256, 0, 0},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(candidate(c.lo, c.hi, c.hint, kCus), c.expected);
    }
}

TEST(HostUnitAdaptiveSmCountPure, smoke_ReadingWindowKeepsTheLastN)
{
    ReadingWindow w{};
    for(const uint32_t v : {150u, 100u, 200u})
        w.add(v, 3);
    EXPECT_EQ(w.lo(), 100u);
    EXPECT_EQ(w.hi(), 200u);
    // 180 pushes out 150, the oldest value and not the smallest; 190 then pushes out 100. What is
    // left is 200, 180 and 190, hence the bounds 180 and 200.
    EXPECT_TRUE(w.add(180, 3));
    EXPECT_TRUE(w.add(190, 3));
    EXPECT_EQ(w.size, 3u);
    EXPECT_EQ(w.lo(), 180u);
    EXPECT_EQ(w.hi(), 200u);
}

// ---------------------------------------------------------------------------

TEST_F(HostUnitAdaptiveSmCount, smoke_ReadingsToHint)
{
    struct Case
    {
        const char*           label;
        uint32_t              window;
        std::vector<uint32_t> readings;
        uint32_t              expected;
    };
    // In the upward case with window 2, the reading 200 leaves the window at 192 and 200, which
    // touches the hint 192 and holds. Then 230 makes it 200 and 230, both above, and the hint
    // becomes 200. A full reading skips this wait and clears the hint by itself.
    const Case cases[] = {
        {"one short of the window: none", 2, {192}, 0},
        {"a full window: the smallest", 2, {192, 200}, 192},
        {"up from a hint: the window's smallest", 2, {192, 192, 200, 230}, 200},
        {"a zero reading is ignored", 2, {192, 0, 192}, 192},
        {"window 1: down", 1, {186, 150}, 150},
        {"window 1: full", 1, {186, 256}, 0},
        {"window 3: a mixed window holds", 3, {192, 192, 192, 100, 200}, 192},
        {"window 3: one full reading clears a hint", 3, {192, 192, 192, 256}, 0},
        {"window 3: then a hint needs a full window", 3, {192, 192, 192, 256, 192, 192}, 0},
        {"window 3: a full window again", 3, {192, 192, 192, 256, 192, 192, 192}, 192},
        {"window 3: up below nCu needs the window", 3, {192, 192, 192, 230, 230}, 192},
        {"window 3: up below nCu, a full window", 3, {192, 192, 192, 230, 230, 230}, 230},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        cfg             = Config{};
        cfg.probeWindow = c.window;
        // With an interval of one launch, each launch reads the previous probe and carries the
        // next, so one launch per table entry is enough.
        cfg.probeEvery  = 1;
        reset();
        for(const uint32_t cus : c.readings)
            runOn(cus, 1);
        // The last entry's probe has only finished, so one more launch has to read it before the
        // hint is checked.
        launch();
        EXPECT_EQ(est.hint(), c.expected);
        // Zero readings count here too: {192, 0, 192} gives three probes read, although only two
        // values enter the window.
        EXPECT_EQ(est.probesRead(), c.readings.size());
    }
}

TEST_F(HostUnitAdaptiveSmCount, smoke_ProbeFallsDueAtOnceThenEveryProbeEveryLaunches)
{
    std::vector<uint32_t> probes, expected;
    for(uint32_t i = 0; i < 3 * cfg.probeEvery; ++i)
    {
        if(launch().probe)
        {
            probes.push_back(i);
            // Without this the first probe would stay pending and hold back all the later ones,
            // and the list would end after launch 0.
            completed = epoch; // finished at once, no mark: a zero reading
        }
        // The very first launch probes without waiting for a tick. After that the probe goes out
        // on the launch that completes an interval: 0, 7, 15 and 23 for an interval of 8.
        if(i == 0 || (i + 1) % cfg.probeEvery == 0)
            expected.push_back(i);
    }
    EXPECT_EQ(probes, expected);
}

TEST_F(HostUnitAdaptiveSmCount, smoke_DueProbeGoesToTheNextLaunchThatCanProbe)
{
    runOn(kCus, cfg.probeEvery - 1);
    const Result r = launch({.canProbe = false});
    EXPECT_TRUE(r.tick);
    EXPECT_TRUE(est.due());
    // A tick that finds its launch unable to probe only leaves the probe due. It becomes a miss if
    // it is still untaken when the next interval completes.
    EXPECT_EQ(est.missed(), 0u);
    EXPECT_TRUE(launch().probe);
}

TEST_F(HostUnitAdaptiveSmCount, smoke_ContentionSetsTheHintAfterAFullWindow)
{
    // For the defaults this is 16 launches, which carry probes on 1, 8 and 16 but read only the
    // first two. The launch that follows reads the third and fills the window.
    EXPECT_EQ(runOn(kContended, (cfg.probeWindow - 1) * cfg.probeEvery), 0);
    EXPECT_EQ(est.hint(), 0u);
    EXPECT_TRUE(launch().changed);
    EXPECT_EQ(est.hint(), kContended);
}

TEST_F(HostUnitAdaptiveSmCount, smoke_FullReadingClearsTheHintAtOnce)
{
    settleAt(kContended);
    EXPECT_TRUE(readAt(kCus).changed);
    EXPECT_EQ(est.hint(), 0u);
    // The window restarts with the full reading as its only entry. That entry has to be pushed out
    // before a hint can return, so probeWindow contended readings are needed and not one fewer.
    EXPECT_EQ(est.window().size, 1u);
    for(uint32_t i = 1; i < cfg.probeWindow; ++i)
        EXPECT_FALSE(readAt(kContended).changed) << "reading " << i;
    EXPECT_TRUE(readAt(kContended).changed);
    EXPECT_EQ(est.hint(), kContended);
}

TEST_F(HostUnitAdaptiveSmCount, smoke_HigherReadingBelowNCuNeedsTheWindow)
{
    constexpr uint32_t higher = 224; // above kContended, below kCus
    settleAt(kContended);
    // From 192, 192, 192 the window becomes 192, 192, 224 and then 192, 224, 224. Its smallest
    // value still equals the hint, so nothing moves until the third 224 drives out the last 192.
    for(uint32_t i = 1; i < cfg.probeWindow; ++i)
        EXPECT_FALSE(readAt(higher).changed) << "reading " << i;
    EXPECT_TRUE(readAt(higher).changed);
    EXPECT_EQ(est.hint(), higher);
}

TEST_F(HostUnitAdaptiveSmCount, smoke_MissedProbesResetTheHint)
{
    const Options tiny{.canProbe = false};
    settleAt(kContended);
    // The first tick without a probing launch makes the probe due but counts no miss, so the reset
    // comes c_resetMisses ticks after this one.
    runToTick(kContended, tiny);
    ASSERT_TRUE(est.due());
    EXPECT_EQ(est.missed(), 0u);
    for(uint32_t m = 1; m < c_resetMisses; ++m)
    {
        runToTick(kContended, tiny);
        EXPECT_EQ(est.missed(), m);
    }
    // Stops one launch short of the tick to show that the reset happens on the tick itself and not
    // while the interval is still running.
    runOn(kContended, cfg.probeEvery - 1, tiny);
    EXPECT_EQ(est.hint(), kContended);
    const Result last = launch(tiny);
    EXPECT_TRUE(last.tick);
    EXPECT_TRUE(last.changed);
    EXPECT_EQ(est.hint(), 0u);
    // The reset drops the readings along with the hint. Old values left in the window could
    // otherwise bring the stale hint back after a single new reading.
    EXPECT_EQ(est.window().size, 0u);
}

TEST_F(HostUnitAdaptiveSmCount, smoke_ProbeBetweenMissesRestartsTheCount)
{
    const Options tiny{.canProbe = false};
    settleAt(kContended);
    runToTick(kContended, tiny);
    runToTick(kContended, tiny);
    ASSERT_EQ(est.missed(), 1u);
    // One plain launch picks up the due probe, which sets the count back to 0. The two tiny
    // intervals after it again give one miss, the first of them only making the probe due.
    runOn(kContended, 1);
    EXPECT_EQ(est.missed(), 0u);
    runToTick(kContended, tiny);
    runToTick(kContended, tiny);
    EXPECT_EQ(est.missed(), 1u);
    EXPECT_EQ(est.hint(), kContended);
}

// Seven tiny launches and one plain one match the interval of 8, so a probe left due by a tiny
// launch is taken before the next tick.
TEST_F(HostUnitAdaptiveSmCount, smoke_TinyLaunchesBetweenProbesDoNotMiss)
{
    // Every interval holds a probing launch: no miss at all.
    tinyRunsBetweenProbes(cfg.probeEvery - 1, 1);
}

// A run of 15 tiny launches can complete two intervals: the first makes the probe due, the second
// counts a miss, and the plain launch then takes the probe.
TEST_F(HostUnitAdaptiveSmCount, smoke_LongerTinyRunsBetweenProbesKeepTheHint)
{
    // One miss per run at most; each recorded probe restarts the count.
    tinyRunsBetweenProbes(2 * cfg.probeEvery - 1, c_resetMisses);
}

TEST_F(HostUnitAdaptiveSmCount, smoke_FailedRecordsAreMisses)
{
    const Options lost{.recordOk = false};
    settleAt(kContended);
    runToTick(kContended, lost);
    EXPECT_EQ(est.missed(), 0u);
    // A probe that was handed out but not recorded must not become pending, since it would never
    // finish and would defer all later probes. It stays due, so a later launch can try again.
    EXPECT_FALSE(est.pending());
    EXPECT_TRUE(est.due());
    for(uint32_t m = 1; m < c_resetMisses; ++m)
    {
        runToTick(kContended, lost);
        EXPECT_EQ(est.missed(), m);
        EXPECT_EQ(est.hint(), kContended);
    }
    EXPECT_EQ(runToTick(kContended, lost), 1);
    EXPECT_EQ(est.hint(), 0u);
}

TEST_F(HostUnitAdaptiveSmCount, smoke_PendingProbeDefersTheDueProbe)
{
    settleAt(kContended);
    runPending(cfg.probeEvery - est.sinceTick());
    ASSERT_TRUE(est.pending());
    const uint32_t probesBefore = epoch;
    runPending(3 * cfg.probeEvery);
    // Only one probe is outstanding at a time: 3 more ticks hand out no new mark. Waiting for a
    // slow GPU is not a miss either, so the hint survives however long the probe takes.
    EXPECT_EQ(epoch, probesBefore);
    EXPECT_EQ(est.missed(), 0u);
    EXPECT_TRUE(est.due());
    EXPECT_EQ(est.hint(), kContended);
}

TEST_F(HostUnitAdaptiveSmCount, smoke_PendingProbeDefersOverALaunchThatCannotProbe)
{
    runPending(cfg.probeEvery);
    ASSERT_TRUE(est.pending());
    runPending(3 * cfg.probeEvery, {.canProbe = false});
    EXPECT_EQ(est.missed(), 0u);
}

TEST_F(HostUnitAdaptiveSmCount, smoke_DeferredProbeTakenOnceThePendingOneIsRead)
{
    runPending(2 * cfg.probeEvery);
    ASSERT_TRUE(est.pending());
    ASSERT_TRUE(est.due());
    markCus(epoch, kContended);
    completed = epoch;
    // One launch does both jobs in this order: it reads the finished probe, which frees the place,
    // and then carries the deferred one. It need not wait for a tick.
    const Result r = launch();
    EXPECT_FALSE(r.tick);
    EXPECT_TRUE(r.read);
    EXPECT_EQ(est.lastCount(), kContended);
    EXPECT_TRUE(r.probe);
    EXPECT_TRUE(est.pending());
}

TEST_F(HostUnitAdaptiveSmCount, smoke_ReadingCountsOnlyItsProbesMarks)
{
    runOn(kCus, cfg.probeEvery + 1);
    ASSERT_EQ(est.lastCount(), kCus);
    // The new probe overwrites 192 slots and leaves the other 64 with the previous probe's mark.
    // Counting all non-zero slots would still give 256.
    runToTick(kContended);
    ASSERT_TRUE(est.pending());
    EXPECT_TRUE(launch().read);
    EXPECT_EQ(est.lastCount(), kContended);
}

TEST_F(HostUnitAdaptiveSmCount, smoke_FailedProbeIsDroppedWithoutAReading)
{
    launch();
    ASSERT_TRUE(est.pending());
    const uint32_t failed = epoch;
    // The marks are set and the probe counts as completed, so only the Failed state can be what
    // keeps 192 from being taken as a reading.
    markCus(failed, kContended);
    completed  = epoch;
    probeState = [] { return ProbeState::Failed; };
    const Result r = launch();
    EXPECT_FALSE(r.read);
    EXPECT_EQ(est.probesRead(), 0u);
    // Dropping the failed probe makes it due again at once, and the same launch retakes it under a
    // new mark, although no interval has completed.
    EXPECT_TRUE(r.probe);
    EXPECT_NE(epoch, failed);
    EXPECT_TRUE(est.pending());
}

TEST_F(HostUnitAdaptiveSmCount, smoke_FailedProbeNotRetakenIsAMiss)
{
    const Options tiny{.canProbe = false};
    launch();
    ASSERT_TRUE(est.pending());
    probeState = [] { return ProbeState::Failed; };
    launch(tiny);
    EXPECT_FALSE(est.pending());
    EXPECT_TRUE(est.due());
    EXPECT_EQ(est.missed(), 0u);
    // The failure itself costs nothing; the miss is counted only when the interval ends with the
    // replacement probe still not taken.
    runPending(cfg.probeEvery - est.sinceTick(), tiny);
    EXPECT_EQ(est.missed(), 1u);
}

// ---------------------------------------------------------------------------

TEST(HostUnitAdaptiveSmCountPure, smoke_CountFromAcrossEpochWrap)
{
    std::vector<uint32_t> slots(c_probeSlots, 0);
    slots[0] = 0xFFFFFFFE;
    slots[1] = 0xFFFFFFFF;
    slots[2] = 1;
    slots[3] = 2;
    // Marks are compared by serial distance, so 1 and 2 count as later than 0xFFFFFFFF, while
    // 0xFFFFFFFE is earlier. The zero slots are left out even though 0 also follows 0xFFFFFFFF.
    EXPECT_EQ(countFrom(slots.data(), 0xFFFFFFFF, kCus), 3u);
    EXPECT_EQ(countFrom(slots.data(), 1, kCus), 2u);
    // The last argument caps the result and does not shorten the scan: slot 0 alone holds
    // 0xFFFFFFFE and would give 0.
    EXPECT_EQ(countFrom(slots.data(), 1, 1), 1u);
}

TEST(HostUnitAdaptiveSmCountPure, smoke_EpochClearsAtTheInterval)
{
    std::vector<uint32_t> slots(c_probeSlots, 7);
    ProbeEpoch            p;
    EXPECT_EQ(p.advance(slots.data()), 1u);
    p.epoch = c_epochClearInterval - 1;
    EXPECT_EQ(p.advance(slots.data()), c_epochClearInterval);
    EXPECT_FALSE(allZero(slots));
    // The clear comes before the next mark is handed out, once the current one is a full interval
    // past the last clear. cleared then keeps that current mark, here the interval itself, so the
    // following advance leaves the slots alone.
    EXPECT_EQ(p.advance(slots.data()), c_epochClearInterval + 1);
    EXPECT_TRUE(allZero(slots));
    EXPECT_EQ(p.cleared, c_epochClearInterval);
    std::fill(slots.begin(), slots.end(), 7);
    p.advance(slots.data());
    EXPECT_FALSE(allZero(slots));
}

TEST(HostUnitAdaptiveSmCountPure, smoke_EpochClearAcrossTheWrap)
{
    std::vector<uint32_t> slots(c_probeSlots, 7);
    // The distance is taken modulo 2^32. From 0xC0000000 to 0xFFFFFFFF it is 0x3FFFFFFF, just too
    // short for a clear; at mark 1 it has become 0x40000001 and the slots are cleared.
    ProbeEpoch            p{0xFFFFFFFF, 0xC0000000};
    EXPECT_EQ(p.advance(slots.data()), 1u) << "skips 0";
    EXPECT_FALSE(allZero(slots));
    EXPECT_EQ(p.advance(slots.data()), 2u);
    EXPECT_TRUE(allZero(slots));
    EXPECT_EQ(p.cleared, 1u);
}

TEST(HostUnitAdaptiveSmCountPure, smoke_ClearedSlotsAreNotCounted)
{
    constexpr uint32_t    held = 10, marked = 20;
    std::vector<uint32_t> slots(c_probeSlots, 0);
    std::fill_n(slots.begin(), held, 5u);
    // The stale mark 5 reads as later than 0x80000006: the difference wrapped.
    EXPECT_EQ(countFrom(slots.data(), 0x80000006, kCus), held);
    clearSlots(slots.data());
    EXPECT_TRUE(allZero(slots));
    const uint32_t e = 0x40000001;
    std::fill_n(slots.begin() + held, marked, e);
    EXPECT_EQ(countFrom(slots.data(), e, kCus), marked);
}

TEST(HostUnitAdaptiveSmCountPure, smoke_AppliesOnlyWithoutExplicitHint)
{
    // These are compile-time checks: a broken rule stops the build instead of failing the test at
    // run time.
    static_assert(smCountTarget(0, 192) == 192, "no explicit hint: the adaptive one");
    static_assert(smCountTarget(0, 0) == 0, "neither: the whole GPU");
    static_assert(smCountTarget(128, 192) == 128, "an explicit hint wins");
    static_assert(smCountTarget(128, 0) == 128, "also over an adaptive whole GPU");
    static_assert(smCountTarget(readAlgoTagHint(writeAlgoTag(7, 96)), 192) == 96,
                  "a tagged algorithm's hint is explicit");
    static_assert(smCountTarget(readAlgoTagHint(AlgoTag{7, 0, 0, 0, 0, 0, 96, 0}), 192) == 192,
                  "an untagged block carries no hint");
}

TEST(HostUnitAdaptiveSmCountPure, smoke_TinyProblem)
{
    constexpr Config off = [] {
        Config c{};
        c.tinyMflops = 0;
        return c;
    }();
    static_assert(!isTinyProblem(off, 0, 0, 0), "threshold 0: nothing is tiny");
    static_assert(!isTinyProblem(off, 1, 1, 1), "threshold 0: nothing is tiny");

    constexpr Config d{};
    static_assert(d.tinyMflops == 256);
    // 2 * 500 * 500 * 512 is exactly 256 million operations: not below.
    static_assert(!isTinyProblem(d, 500, 500, 512));
    static_assert(isTinyProblem(d, 500, 500, 511));
    // 2 * 500 * 500 * 256 * 2 is the same 256 million operations as a depth of 512 with one batch,
    // so both sides are false.
    static_assert(isTinyProblem(d, 500, 500, 256, 2) == isTinyProblem(d, 500, 500, 512),
                  "the batch counts");
    static_assert(isTinyProblem(d, 0, 4096, 4096), "an empty problem is tiny");
    // The product is 2^125, and its low 64 bits are all zero. Wrapped arithmetic would therefore
    // see no work and call this problem tiny.
    static_assert(!isTinyProblem(d, 1u << 31, 1u << 31, 1u << 31, 1u << 31),
                  "huge work saturates instead of wrapping");
}

TEST(HostUnitAdaptiveSmCountPure, smoke_AlgoTagRoundTrip)
{
    constexpr int index = 0x1234;
    const AlgoTag tag   = writeAlgoTag(index, 192);
    // The index is stored low byte first, 0x34 then 0x12, and the hint 192 is the 0xC0 in byte 6.
    // Changing this layout breaks tags that are already written.
    EXPECT_EQ(tag, (AlgoTag{0x34, 0x12, 0x00, 0x00, 0x01, 0x01, 0xC0, 0x00}));
    EXPECT_EQ(readAlgoTagHint(tag), 192u);
    const int32_t kept = readAlgoTagIndex(tag);
    EXPECT_EQ(kept, index);
}

TEST(HostUnitAdaptiveSmCountPure, smoke_AlgoTagVersionMismatchIsUntagged)
{
    // Differs from a written tag in byte 5, which is 2 instead of 1. That alone makes the reader
    // ignore the 192 and report no hint.
    static_assert(readAlgoTagHint(AlgoTag{0, 0, 0, 0, 1, 2, 192, 0}) == 0);
}

// ---------------------------------------------------------------------------

namespace
{
using Env = std::vector<std::pair<const char*, const char*>>;

// The lookup function receives only a name, so the table reaches it through this pointer. It is
// valid only during a parseEnv call, whose table is often a temporary.
const Env* g_env = nullptr;

const char* fakeGetenv(const char* name)
{
    for(const auto& [n, text] : *g_env)
        if(std::string_view(n) == name)
            return text;
    // Null stands for an unset variable, as with getenv; a variable set to an empty text returns
    // "" instead.
    return nullptr;
}

Config parseEnv(const Env& env, std::vector<std::string>* warnings)
{
    g_env = &env;
    return Config::fromEnv(fakeGetenv, warnings);
}
} // namespace

TEST(HostUnitAdaptiveSmCountConfig, smoke_DefaultsWhenUnset)
{
    std::vector<std::string> w;
    const Config             c = parseEnv({}, &w);
    EXPECT_EQ(c.describe(), Config{}.describe());
    EXPECT_EQ(c.describe(),
              "config enabled=0 force=0 force_probe=0 probe_every=8 tiny_mflops=256 "
              "probe_window=3 log=0");
    EXPECT_FALSE(c.enabled);
    EXPECT_FALSE(c.hintVaries());
    // True although enabled is false, so this value alone does not say that the feature is on.
    EXPECT_TRUE(c.tracksLaunches());
    EXPECT_TRUE(w.empty());
}

TEST(HostUnitAdaptiveSmCountConfig, smoke_ParsesValues)
{
    std::vector<std::string> w;
    // Covers surrounding blanks and mixed case for the switch, and 1, the smallest interval
    // allowed.
    const Config             c = parseEnv({{kEnvEnable, " On "},
                                           {kEnvProbeEvery, "1"},
                                           {kEnvProbeWindow, "4"},
                                           {kEnvLog, ""}},
                              &w);
    EXPECT_TRUE(c.enabled);
    EXPECT_TRUE(c.hintVaries());
    EXPECT_TRUE(c.tracksLaunches());
    EXPECT_EQ(c.probeEvery, 1u);
    EXPECT_EQ(c.probeWindow, 4u);
    EXPECT_EQ(c.log, Config{}.log) << "empty keeps the default";
    EXPECT_TRUE(w.empty());
}

TEST(HostUnitAdaptiveSmCountConfig, smoke_ForceEnablesWithAFixedHint)
{
    std::vector<std::string> w;
    const Config             c = parseEnv({{kEnvForce, "192"}, {kEnvForceProbe, "1"}}, &w);
    EXPECT_TRUE(c.enabled);
    // The switch variable is not set here: a non-zero force enables the feature alone. The hint is
    // then fixed, and launches are tracked only because forceProbe asks for probes.
    EXPECT_FALSE(c.hintVaries());
    EXPECT_EQ(c.force, 192u);
    EXPECT_TRUE(c.forceProbe);
    EXPECT_TRUE(c.tracksLaunches());
    EXPECT_TRUE(w.empty());
    EXPECT_NE(c.describe().find("force=192 force_probe=1"), std::string::npos) << c.describe();
}

TEST(HostUnitAdaptiveSmCountConfig, smoke_ForceWithoutProbeTracksNoLaunches)
{
    std::vector<std::string> w;
    const Config             c = parseEnv({{kEnvForce, "192"}}, &w);
    EXPECT_TRUE(c.enabled);
    EXPECT_FALSE(c.forceProbe);
    EXPECT_FALSE(c.tracksLaunches());
    EXPECT_TRUE(w.empty());
}

TEST(HostUnitAdaptiveSmCountConfig, smoke_InvalidValueWarnsAndKeepsTheDefault)
{
    struct Row
    {
        const char* name;
        const char* value;
        const char* warning;
    };
    // The numbers sit just outside their ranges or break a careless parser: -1 could wrap to a
    // huge unsigned value, 4294967296 would become 0 in 32 bits, the 20-digit value overflows 64
    // bits, and 12abc starts with a valid number.
    const Row cases[] = {
        {kEnvEnable, "yes", "ZELKOVATE_ADAPTIVE_SM_COUNT=yes is not 0/1; using 0"},
        {kEnvForce, "x", "ZELKOVATE_ADAPTIVE_SM_COUNT_FORCE=x is not in [0, 65535]; using 0"},
        {kEnvForce,
         "65536",
         "ZELKOVATE_ADAPTIVE_SM_COUNT_FORCE=65536 is not in [0, 65535]; using 0"},
        {kEnvProbeEvery,
         "0",
         "ZELKOVATE_ADAPTIVE_SM_COUNT_PROBE_EVERY=0 is not in [1, 4294967295]; using 8"},
        {kEnvProbeEvery,
         "-1",
         "ZELKOVATE_ADAPTIVE_SM_COUNT_PROBE_EVERY=-1 is not in [1, 4294967295]; using 8"},
        {kEnvProbeEvery,
         "99999999999999999999",
         "ZELKOVATE_ADAPTIVE_SM_COUNT_PROBE_EVERY=99999999999999999999 is not in [1, "
         "4294967295]; using 8"},
        {kEnvProbeEvery,
         "4294967296",
         "ZELKOVATE_ADAPTIVE_SM_COUNT_PROBE_EVERY=4294967296 is not in [1, 4294967295]; using 8"},
        {kEnvProbeWindow,
         "0",
         "ZELKOVATE_ADAPTIVE_SM_COUNT_PROBE_WINDOW=0 is not in [1, 16]; using 3"},
        {kEnvProbeWindow,
         "17",
         "ZELKOVATE_ADAPTIVE_SM_COUNT_PROBE_WINDOW=17 is not in [1, 16]; using 3"},
        {kEnvTinyMflops,
         "12abc",
         "ZELKOVATE_ADAPTIVE_SM_COUNT_TINY_MFLOPS=12abc is not in [0, 4294967295]; using 256"},
        {kEnvLog, "-1", "ZELKOVATE_ADAPTIVE_SM_COUNT_LOG=-1 is not in [0, 2]; using 0"},
        {kEnvForceProbe,
         "1",
         "ZELKOVATE_ADAPTIVE_SM_COUNT_FORCE_PROBE=1 needs ZELKOVATE_ADAPTIVE_SM_COUNT_FORCE; "
         "ignored"},
    };
    for(const Row& row : cases)
    {
        SCOPED_TRACE(std::string(row.name) + "=" + row.value);
        std::vector<std::string> w;
        const Config             c = parseEnv({{row.name, row.value}}, &w);
        EXPECT_EQ(c.describe(), Config{}.describe());
        ASSERT_EQ(w.size(), 1u);
        // rfind with position 0 can match only at the start, so this is a prefix test. It ties
        // each message to the variable's constant, separately from the literal text compared next.
        EXPECT_EQ(w[0].rfind(std::string(row.name) + "=", 0), 0u) << w[0];
        EXPECT_EQ(w[0], row.warning);
    }
}

// ---------------------------------------------------------------------------

// The guard reads the real environment: the two variables the case changes
// are saved before it and put back after it, set or unset as they were.
class HostUnitAdaptiveSmCountTiming : public testing::Test
{
protected:
    static constexpr const char* kVariables[] = {kEnvEnable, kEnvForce};

    // An empty optional means the variable was unset, which differs from one set to an empty text;
    // TearDown needs this to restore either.
    std::vector<std::pair<const char*, std::optional<std::string>>> m_saved;

    static void set(const char* name, const char* text)
    {
        if(text)
            setenv(name, text, 1);
        else
            unsetenv(name);
    }

    void SetUp() override
    {
        for(const char* name : kVariables)
        {
            const char* v = std::getenv(name);
            // The text is copied before unsetenv, because the pointer from getenv need not stay
            // valid once the environment changes.
            m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
    }

    void TearDown() override
    {
        for(const auto& [name, value] : m_saved)
            set(name, value ? value->c_str() : nullptr);
    }
};

TEST_F(HostUnitAdaptiveSmCountTiming, smoke_RefusedOnlyWhenTheHintVaries)
{
    struct Case
    {
        const char* label;
        const char* enable;
        const char* force;
        bool        allowed;
    };
    const Case cases[] = {
        {"off", nullptr, nullptr, true},
        {"adaptive", "1", nullptr, false},
        {"adaptive, forced", "1", "128", true},
    };
    // The three cases run in one process and expect different answers, so the guard has to read
    // the environment on each call and not keep its first result.
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        set(kEnvEnable, c.enable);
        set(kEnvForce, c.force);
        // The refusal's one error line is part of the guard's contract.
        testing::internal::CaptureStderr();
        // Nothing that can leave the test stands between starting and ending the capture;
        // otherwise stderr would stay redirected.
        const bool allowed = zelkovate_timing_allowed_with_adaptive_sm_count();
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(allowed, c.allowed);
        EXPECT_EQ(printed,
                  c.allowed ? ""
                            : "error: ZELKOVATE_ADAPTIVE_SM_COUNT changes the timed solution during "
                              "timing; set ZELKOVATE_ADAPTIVE_SM_COUNT_FORCE=<cus> to time a fixed "
                              "hint\n");
    }
}
