// Test-only controls of the kernel library stand-in's debug settings.
// Code under test never includes this header.
#pragma once

void sorrelliteTestSetPrintTensorInfo(bool on);
void sorrelliteTestSetUseExperimentalSelection(int option);

// Every debug switch back off.
void sorrelliteTestResetDebug();
