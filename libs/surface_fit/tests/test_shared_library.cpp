// A host of the shared library: parameter objects written by the host reach the
// library, and a host function of the same name as a library function does not
// replace it inside the library.

#include <gtest/gtest.h>

#include <surface_fit/surface_fit.h>

// The host's own function with the library's name: the library keeps calling its
// own poll (-Bsymbolic).
bool surface_fit::check_abort_flag() { return true; }

TEST(SharedLibrary, HostWritesToParameterObjectsReachTheLibrary)
{
    EXPECT_EQ(surface_fit::params[8], &surface_fit::Verbose);
    EXPECT_STREQ(surface_fit::Verbose.name, "verbose");
    EXPECT_EQ(surface_fit::Depth.value, 8);
    surface_fit::Verbose.set = true;
    surface_fit::set_pointer_to_abort_flag(nullptr);
    std::vector<surface_fit::Vec3d> points(3, surface_fit::Vec3d{1, 2, 3}), normals(3, surface_fit::Vec3d{0, 0, 1});
    std::vector<surface_fit::Vec3d> vertices;
    std::vector<surface_fit::Triangle> triangles;
    surface_fit::PoissonParams p;
    p.depth = 5;
    testing::internal::CaptureStdout();
    surface_fit::run(points, normals, p, vertices, triangles, "");
    std::string out = testing::internal::GetCapturedStdout();
    surface_fit::Verbose.set = false;
    EXPECT_NE(out.find("\t--verbose\n"), std::string::npos) << out;
    // The library polled its own (unset) flag, not the host's function.
    EXPECT_EQ(out.find("Surface Fit aborted!"), std::string::npos) << out;
    EXPECT_NE(out.find("Surface Fit failed: the input points span no volume"), std::string::npos) << out;
    EXPECT_EQ(surface_fit::Depth.value, 5);
    EXPECT_FALSE(surface_fit::aborted());
}
