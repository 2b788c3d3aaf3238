// Element-type enumeration of the GPU runtime.
#pragma once

// A fixed 32-bit unsigned underlying type: values without an enumerator
// (34 for the UE5M3 scale type, 255 for "not set") stay valid.
enum kelDataType : unsigned int
{
    KEL_R_32F  = 0,
    KEL_R_64F  = 1,
    KEL_R_16F  = 2,
    KEL_R_8I   = 3,
    KEL_C_32F  = 4,
    KEL_C_64F  = 5,
    KEL_C_16F  = 6,
    KEL_C_8I   = 7,
    KEL_R_8U   = 8,
    KEL_C_8U   = 9,
    KEL_R_32I  = 10,
    KEL_C_32I  = 11,
    KEL_R_32U  = 12,
    KEL_C_32U  = 13,
    KEL_R_16BF = 14,
    KEL_C_16BF = 15,
    KEL_R_4I   = 16,
    KEL_C_4I   = 17,
    KEL_R_4U   = 18,
    KEL_C_4U   = 19,
    KEL_R_16I  = 20,
    KEL_C_16I  = 21,
    KEL_R_16U  = 22,
    KEL_C_16U  = 23,
    KEL_R_64I  = 24,
    KEL_C_64I  = 25,
    KEL_R_64U  = 26,
    KEL_C_64U  = 27,
    KEL_R_8F_E4M3  = 28,
    KEL_R_8F_E5M2  = 29,
    KEL_R_8F_UE8M0 = 30,
    KEL_R_6F_E2M3  = 31,
    KEL_R_6F_E3M2  = 32,
    KEL_R_4F_E2M1  = 33,
    KEL_R_8F_E4M3_FNUZ = 1000,
    KEL_R_8F_E5M2_FNUZ = 1001
};
