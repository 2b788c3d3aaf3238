// Client utilities: executable path, temporary files, timers and sizes;
// device query and selection, the library handle wrapper; benchmark memory
// reservation, architecture number and version line; matrix dump.
#pragma once

#include "zelkovate_arguments.hpp"
#include "zelkovate_lowp_types.hpp"

#include <kel/kel_runtime_api.h>
#include <zelkovate/zelkovate.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <string>
#include <type_traits>
#include <vector>

// ---------------------------------------------------------------------------
// Executable path, temporary files, timers and sizes.

// Directory of the running executable, ending in "/" ("/" when unknown).
std::string zelkovate_exepath();

// Creates a new, empty "<TMPDIR>/zelkovate-XXXXXX" file ("/tmp" where
// TMPDIR is unset or empty) and returns its name; ends the process with
// status 1 when it cannot.
std::string zelkovate_tempname();

// Elements to allocate for `batch_count` column-major matrices, batch b
// starting at element b * stride.
size_t strided_batched_matrix_size(int rows, int cols, int lda, int64_t stride, int batch_count);

// Microseconds of the steady clock, after synchronising the device, one
// stream, or nothing; a failed synchronisation is reported and ignored.
double get_time_us_sync_device();
double get_time_us_sync(kelStream_t stream);
double get_time_us_no_sync();

// Pad length of device vectors.
extern size_t g_DVEC_PAD;
void          d_vector_set_pad_length(size_t pad);

// ---------------------------------------------------------------------------
// Device query, device selection and library handle wrapper.

// Number of devices (-1 when it cannot be read); fills `props` and prints
// the device's description when `device_id` is valid and readable.
int query_device_property(int device_id, kelDeviceProp_t& props);

// Selects the device for the calling thread; a failure is reported.
void set_device(int64_t device_id);

// Owns one library handle for a scope; the Arguments form also applies the
// case's summation order, solution-selection method and pad length, and
// restores SORREL_SOLUTION_SELECTION_METHOD when it ends.
class zelkovate_local_handle
{
public:
    zelkovate_local_handle();
    explicit zelkovate_local_handle(const Arguments& arg);
    ~zelkovate_local_handle();

    zelkovate_local_handle(const zelkovate_local_handle&)            = delete;
    zelkovate_local_handle(zelkovate_local_handle&&)                 = delete;
    zelkovate_local_handle& operator=(const zelkovate_local_handle&) = delete;
    zelkovate_local_handle& operator=(zelkovate_local_handle&&)      = delete;

    operator zelkovateHandle_t&()
    {
        return m_handle;
    }
    operator const zelkovateHandle_t&() const
    {
        return m_handle;
    }
    operator zelkovateHandle_t*()
    {
        return &m_handle;
    }
    operator const zelkovateHandle_t*() const
    {
        return &m_handle;
    }

private:
    zelkovateHandle_t m_handle = nullptr;
    std::string       m_sol_selec_saved_status;
    bool              m_sol_selec_env_set = false;
};

// ---------------------------------------------------------------------------
// Benchmark memory reservation, architecture number and version line.

// With ZELKOVATE_BENCHMARK set to a non-zero number: reserves device memory,
// prints the report and returns the blocks (the caller owns them).
std::vector<void*> benchmark_allocation();

// Architecture number of the current device, from the digits after "kv" in
// its architecture name; throws when they are missing or the device cannot
// be read.
int32_t zelkovate_get_arch();
int32_t zelkovate_get_arch_major();

// "Zelkovate version: ..." and "Zelkovate git version: ..." on the output
// stream.
void zelkovate_print_version();

// ---------------------------------------------------------------------------
// Matrix dump: one line per row, one 15-character scientific field per
// element (complex: real field, a blank, imaginary part and "i").

template <typename T>
void zelkovateStoreValuesToFile(
    pellumOperation_t transA, int row, int col, int lda, const T* A, std::string ADataFile)
{
    const int     A_row = transA == PELLUM_OP_N ? row : col;
    const int     A_col = transA == PELLUM_OP_N ? col : row;
    std::ofstream out(ADataFile, std::ios::out);
    out << std::scientific << std::setprecision(6);
    for(int i = 0; i < A_row; ++i)
    {
        for(int j = 0; j < A_col; ++j)
        {
            const T& x = A[i + size_t(j) * lda];
            if constexpr(std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>)
                out << std::setw(15) << std::right << double(x.real()) << ' ' << double(x.imag()) << 'i';
            else // exact for every element type
                out << std::setw(15) << std::right << static_cast<double>(x);
        }
        out << std::endl;
    }
    out.close();
}

// The element types that have a writer.
#define ZELKOVATE_DUMP_TYPES(X)                                                          \
    X(KEL_R_32F, float)                                                                  \
    X(KEL_R_64F, double)                                                                 \
    X(KEL_R_16F, _Float16)                                                               \
    X(KEL_R_16BF, kel_bfloat16)                                                          \
    X(KEL_R_8F_E4M3_FNUZ, zelkovate_f8_fnuz)                                             \
    X(KEL_R_8F_E5M2_FNUZ, zelkovate_bf8_fnuz)                                            \
    X(KEL_R_8F_E4M3, zelkovate_f8)                                                       \
    X(KEL_R_8F_E5M2, zelkovate_bf8)                                                      \
    X(KEL_C_32F, std::complex<float>)                                                    \
    X(KEL_C_64F, std::complex<double>)

// Writes `hA`, read as elements of type `T`; another type prints a line on
// the output stream and writes no file.
void zelkovateDispatchValuesToFile(pellumOperation_t transA,
                                   kelDataType       T,
                                   int               row,
                                   int               col,
                                   int               lda,
                                   void*             hA,
                                   std::string       ADataFile);

// ---- Timing guard over the adaptive SM-count settings ----------------------

// True when a timed run may proceed: the adaptive SM-count estimator is off or
// its hint is forced. While the hint may change between launches the timed
// solution would change with it, so the guard writes one error line to the
// error stream and returns false.
bool zelkovate_timing_allowed_with_adaptive_sm_count();
