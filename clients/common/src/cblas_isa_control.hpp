// Test-only control of the conversions' instruction-set variant, so that a
// test can run every variant the processor supports and compare each with
// the baseline. Only tests include it.
#pragma once

namespace zelkovate_cblas::isa_control
{
// Variants this build holds that this processor can run: 1 (the baseline
// alone) to kIsaVariants, in the order of isa_variant_index().
int supported();
// Runs variant `index` from now on; -1 goes back to the processor's best.
void force(int index);
const char* name(int index);
} // namespace zelkovate_cblas::isa_control
