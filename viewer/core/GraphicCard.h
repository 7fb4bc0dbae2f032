#pragma once

// Capability checks made once at start-up.
namespace GraphicCard {

// Sets the core profile and the version on the default surface format. Call
// before the application object exists.
void SetGLVersion(int major, int minor);
// Whether a core-profile context of at least major.minor can be created.
bool CheckGL(int major, int minor);
// Whether a GPU device for OpenCL work was found (and stores the choice).
bool CheckCL();

} // namespace GraphicCard

// The OpenCL-library flag: set once at start-up, read by the device chooser.
void initProxyCL();
bool check_OpenCL_library();

// No crash reporting exists; these keep the start-up sequence's shape.
namespace crash_handler {
bool Init(const char* dumpFolder);
bool Release();
} // namespace crash_handler
