#pragma once

// Where this build tree keeps the programs and files that tests run and read.
// Each test program defines the ones it uses in a small generated file (see
// quarlo_test_paths in cmake/QuarloTargets.cmake), so that no test file holds
// an absolute path and a checkout in another folder compiles to the same
// objects.
namespace quarlo::buildpaths {

extern const char* const kFakeSingbox;       // tests/fakes/fake_singbox
extern const char* const kSingboxGoldenDir;  // tests/vpn/singbox/golden in the checkout
extern const char* const kProgram;           // the built quarlotun
extern const char* const kGtkModule;         // the built window module
extern const char* const kFakeGtkModuleOtherVersion;
extern const char* const kFakeGtkModuleNoEntry;
extern const char* const kEngineNetnsHelper;  // tests/engine/netns_helper
extern const char* const kWizardBitmap;       // the installer's side picture
extern const char* const kGuardHelper;        // the network guard's helper
extern const char* const kGuardClient;        // tests/engine/guard_client

}  // namespace quarlo::buildpaths
