// Linked into e2e and gui tests only: before any test runs, point libpulse and
// X clients at the PulseAudio server and the Xvfb display the ctest fixtures start.
#include "test_services.hpp"

namespace {
const bool kServicesSet = (velarion::testing::use_test_services(), true);
}
