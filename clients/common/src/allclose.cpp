// Tolerance search, merge rules, failure message and the type dispatcher.
#include "allclose.hpp"

#include "zelkovate_ostream.hpp"

#include <sstream>

const std::vector<double>& allclose_tolerances()
{
    static const std::vector<double> ladder = {1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1};
    return ladder;
}

namespace
{
// Whether an element (or a batch's worst element) with `error` replaces the
// recorded one: the first always does, a NaN error outranks every number and
// is never replaced, otherwise only a strictly larger error wins, so of equal
// errors the earliest stays.
bool is_worse(bool have_recorded, double error, double recorded)
{
    return !have_recorded || (std::isnan(error) && !std::isnan(recorded)) || error > recorded;
}

// One pass that yields what walking the ladder pair by pair would.
//
// The element rule is monotone in both tolerances (rounding is monotone, so
// |b| * rtol + atol never shrinks when either grows), hence the pairs an
// element passes are closed upwards in both directions. It suffices to keep,
// for each rtol j, need[j] = the smallest atol position that every element
// so far passes with it (kLadder: none). need is non-increasing in j. The
// ladder walk's first passing pair (atol outer, rtol inner) is then atol
// position need[last] with the smallest rtol position j where need[j] is no
// larger.
//
// An element that passes the tightest pair passes every pair, which is the
// common case and costs one element-rule test; only the others look further.
// The failure scan rides along: an element bad under the loosest pair fails
// the tightest one too, so it is met on the slow path, in column-major order.
class LadderPass
{
public:
    static constexpr int kLadder = 6;

    LadderPass(const std::vector<double>& tol, bool scan)
        : m_tol(tol.data())
        , m_scan(scan)
    {
    }

    // False once no pair can pass and no scan needs the rest.
    bool visit(const double* a, const double* b, int64_t count, int64_t scan_rows, int64_t col, int64_t n_real)
    {
        const double tight = m_tol[0];
        for(int64_t row = 0; row < count; ++row)
        {
            if(allclose_within(a[row], b[row], tight, tight))
                continue;
            narrow(a[row], b[row]);
            if(!m_scan)
            {
                if(!passed())
                    return false;
            }
            else if(row < scan_rows)
                scan(a[row], b[row], row, col, n_real);
        }
        return true;
    }

    bool passed() const
    {
        return m_need[kLadder - 1] < kLadder;
    }

    void report(double& atol, double& rtol) const
    {
        if(!passed())
        {
            atol = rtol = 1;
            return;
        }
        const int i = m_need[kLadder - 1];
        int       j = 0;
        while(m_need[j] > i)
            ++j;
        atol = m_tol[i];
        rtol = m_tol[j];
    }

    const AllcloseFailure& worst() const
    {
        return m_worst;
    }

private:
    void narrow(double a, double b)
    {
        for(int j = 0; j < kLadder; ++j)
            while(m_need[j] < kLadder && !allclose_within(a, b, m_tol[m_need[j]], m_tol[j]))
                ++m_need[j];
    }

    void scan(double a, double b, int64_t row, int64_t col, int64_t n_real)
    {
        const double loosest = m_tol[kLadder - 1];
        if(allclose_within(a, b, loosest, loosest))
            return;
        const double error = std::abs(a - b);
        if(is_worse(m_worst.bad_count != 0, error, m_worst.error))
        {
            m_worst.row      = row;
            m_worst.imag     = col >= n_real;
            m_worst.col      = col < n_real ? col : col - n_real;
            m_worst.expected = a;
            m_worst.got      = b;
            m_worst.error    = error;
        }
        ++m_worst.bad_count;
    }

    const double*   m_tol;
    bool            m_scan;
    int             m_need[kLadder] = {};
    AllcloseFailure m_worst{};
};
} // namespace

bool allclose_search(int64_t          M,
                     int64_t          N,
                     int64_t          lda,
                     int64_t          n_real,
                     const double*    hCPU,
                     const double*    hGPU,
                     double&          zelkovate_atol,
                     double&          zelkovate_rtol,
                     AllcloseFailure* failure)
{
    if(failure)
        *failure = AllcloseFailure{};
    if(M <= 0 || N <= 0)
    {
        zelkovate_atol = zelkovate_rtol = 0;
        return true;
    }

    LadderPass pass(allclose_tolerances(), failure != nullptr);
    for(int64_t col = 0; col < N; ++col)
        if(!pass.visit(hCPU + col * lda, hGPU + col * lda, lda, M, col, n_real))
            break;
    pass.report(zelkovate_atol, zelkovate_rtol);

    if(failure)
    {
        if(!pass.passed())
            *failure = pass.worst();
        failure->compared_count = size_t(M) * size_t(N);
    }
    return zelkovate_atol != 1;
}

void allclose_merge_pair(double& atol, double& rtol, double one_atol, double one_rtol)
{
    if(one_atol > atol || (one_atol == atol && one_rtol > rtol))
    {
        atol = one_atol;
        rtol = one_rtol;
    }
}

void allclose_merge_failure(AllcloseFailure& total, AllcloseFailure one, int64_t batch)
{
    total.compared_count += one.compared_count;
    if(one.bad_count == 0)
        return;
    const bool worse = is_worse(total.bad_count != 0, one.error, total.error);
    total.bad_count += one.bad_count;
    if(worse)
    {
        total.row      = one.row;
        total.col      = one.col;
        total.imag     = one.imag;
        total.expected = one.expected;
        total.got      = one.got;
        total.error    = one.error;
        total.batch    = batch;
    }
}

std::string allclose_failure_message(const AllcloseFailure& f)
{
    const double       loosest = allclose_tolerances().back();
    std::ostringstream os;
    os.precision(9);
    os << f.bad_count << " of " << f.compared_count << " elements are outside atol " << loosest << " + rtol "
       << loosest << " * |result|; the worst is batch " << f.batch << ", row " << f.row << ", column " << f.col
       << (f.imag ? " (imaginary part)" : "") << ": result " << f.got << ", reference " << f.expected;
    return os.str();
}

#define ZELKOVATE_ALLCLOSE_FRONT(tag, T)                                                            \
    template bool allclose_check_general<T, T>(                                                     \
        char, int64_t, int64_t, int64_t, int64_t, const T*, const T*, int64_t, double&, double&, \
        AllcloseFailure*);
ZELKOVATE_ALLCLOSE_TYPES(ZELKOVATE_ALLCLOSE_FRONT)
#undef ZELKOVATE_ALLCLOSE_FRONT

bool allclose_check_general(char             allclose_type,
                            int64_t          M,
                            int64_t          N,
                            int64_t          lda,
                            int64_t          stride_a,
                            const void*      hCPU,
                            const void*      hGPU,
                            int64_t          batch_count,
                            double&          zelkovate_atol,
                            double&          zelkovate_rtol,
                            kelDataType      type,
                            AllcloseFailure* failure)
{
    const auto front = [&](const auto* cpu, const auto* gpu) {
        return allclose_check_general(
            allclose_type, M, N, lda, stride_a, cpu, gpu, batch_count, zelkovate_atol, zelkovate_rtol, failure);
    };
    switch(type)
    {
#define ZELKOVATE_ALLCLOSE_CASE(tag, T) \
    case tag: return front(static_cast<const T*>(hCPU), static_cast<const T*>(hGPU));
        ZELKOVATE_ALLCLOSE_TYPES(ZELKOVATE_ALLCLOSE_CASE)
#undef ZELKOVATE_ALLCLOSE_CASE
    default: break;
    }
    zelkovate_internal_ostream::cerr() << "Error type in allclose_check_general" << std::endl;
    return false;
}
