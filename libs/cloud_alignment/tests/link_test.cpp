// A caller of libcloud_alignment as the scanning program sees it: only the
// public headers and the shared library. Also checks that the library
// exports exactly the interface its public headers declare.
#include "cloud_alignment/cloud_alignment.h"
#include "support/synthetic_scans.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace cloud_alignment;

namespace {

// Asks the dynamic linker which loaded object contains the address. On failure the result is an
// empty string, which then fails the caller's search for the library name.
std::string file_of(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname)
        return {};
    return info.dli_fname;
}

// A file that cannot be opened gives an empty string, not an error, so callers have to notice
// missing content themselves.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The header text without comments.
std::string header(const std::string& name) {
    std::string text = read_file(std::string(CLOUD_ALIGNMENT_INCLUDE_DIR) + "/cloud_alignment/" + name);
    // Comments are removed so that a declaration mentioned in one is not taken for a real one.
    text = std::regex_replace(text, std::regex(R"(//[^\n]*)"), "");
    // [\s\S] is used because a dot does not match a newline in this regex grammar. The lazy repeat
    // stops at the first closing mark, so code between two block comments survives.
    text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), "");
    return text;
}

// Names declared with the export macro: the identifier before the first
// "(", ";" or "[" of each marked declaration.
std::set<std::string> exported_declarations(const std::string& text) {
    std::set<std::string> names;
    // The type part is lazy and its character set has no parenthesis or semicolon, so a match
    // cannot run past the declared name into the parameters or the next declaration. For
    // "CLOUD_ALIGNMENT_API int f(int a);" the capture is "f". Overloads collapse into one entry of
    // the set.
    const std::regex decl(R"(CLOUD_ALIGNMENT_API\s+(?:extern\s+)?(?:const\s+)?[\w:<>,\s\*&]*?\b(\w+)\s*[\(;\[])");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), decl); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1]);
    return names;
}

std::vector<std::string> dynamic_symbols(const std::string& library) {
    std::vector<std::string> names;
    // Lists the dynamic symbols that the library itself defines, demangled, so that names it
    // merely imports are left out.
    const std::string command = "/usr/bin/nm -D --defined-only -C '" + library + "'";
    // The deleter closes the pipe on every way out, and unique_ptr does not call it when popen
    // returned null.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return names;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::string s(line);
        // The newline has to go because the names are later compared as whole strings.
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        // "<address> <type> <name>"
        const auto first = s.find(' ');
        // The check keeps npos + 1 from wrapping to 0 and restarting the search at the front.
        // Cutting after the second space, not the last, keeps demangled names whole, since they
        // may contain spaces themselves.
        const auto second = first == std::string::npos ? first : s.find(' ', first + 1);
        if (second != std::string::npos)
            names.push_back(s.substr(second + 1));
    }
    return names;
}

// "cloud_alignment::utils::f(int)" -> "f"; a leading return type of a
// template instance is dropped first.
std::string unqualified_function(const std::string& symbol, const std::string& scope) {
    // The scope must occur in the symbol; callers test for it as a prefix first. Without a
    // parenthesis, as for a variable, everything after the scope is returned.
    const auto at = symbol.find(scope);
    const auto paren = symbol.find('(', at);
    return symbol.substr(at + scope.size(), paren == std::string::npos ? std::string::npos : paren - at - scope.size());
}

} // namespace

TEST(CloudAlignmentPublicInterface, EntryPointsComeFromTheSharedLibrary) {
    for (const void* entry : {reinterpret_cast<const void*>(&delaunay_build_with_sweephull),
                              reinterpret_cast<const void*>(&nnpi_interpolate_point),
                              reinterpret_cast<const void*>(&math::norm_of_vector),
                              reinterpret_cast<const void*>(&utils::transform_points)}) {
        const std::string lib = file_of(entry);
        EXPECT_NE(lib.find("libcloud_alignment.so"), std::string::npos) << lib;
    }
    // Loaded on its own, the library resolves every C name its header declares.
    void* handle = dlopen(CLOUD_ALIGNMENT_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves undefined functions during loading, so a missing dependency shows up here.
    // The assertion ends the test before a null handle could reach dlsym.
    ASSERT_NE(handle, nullptr) << dlerror();
    const std::set<std::string> c_names = exported_declarations(header("nn.h"));
    // Guards the loop below, which would pass without checking anything if the header were
    // unreadable or the pattern matched nothing.
    EXPECT_GT(c_names.size(), 40u);
    // dlsym looks up the plain name, so a function compiled with C++ name mangling would not be
    // found either.
    for (const auto& name : c_names)
        EXPECT_NE(dlsym(handle, name.c_str()), nullptr) << name;
    dlclose(handle);
}

TEST(CloudAlignmentPublicInterface, RegistrationAndExceptionsAcrossTheLibrary) {
    const auto scans = catest::scans_around(catest::bumpy_blob(45), 3, 1.4, 40, 5, 0.02);
    std::vector<CSimplePointCloud> clouds;
    std::vector<cv::Mat_<double>> start;
    // The fixed seed makes the generator deliver the same sequence on each run.
    std::mt19937_64 rng(3);
    for (std::size_t i = 0; i < scans.size(); ++i) {
        clouds.push_back(scans[i].cloud);
        // The first scan starts at its true pose and the others are displaced by a random motion.
        // The clone is needed because copying a cv::Mat shares its buffer, so changes to the start
        // pose would reach the reference pose.
        start.push_back(i == 0 ? scans[i].pose.clone()
                               : cv::Mat_<double>(catest::random_motion(rng, 0.03, 3.0) * scans[i].pose));
    }
    CPointCloudRegistrater reg;
    cresults first, last;
    std::vector<cv::Mat_<double>> gs = start;
    const auto poses = reg.registrate_multiple_point_clouds_parallel(clouds, gs, {2}, 6, 1e-7, 2, 15.0, first, last);
    // An assertion, because the loop below indexes the poses.
    ASSERT_EQ(poses.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i)
        EXPECT_LT(catest::placement_error(scans[i], poses[i], scans[i].pose), 0.5);
    EXPECT_GT(last.get_number_of_overlapping_points(1, 0), 100u);

    // A single cloud leaves nothing to register against. The exception has to keep its type across
    // the library boundary to be caught as invalid_argument.
    std::vector<CSimplePointCloud> one(clouds.begin(), clouds.begin() + 1);
    EXPECT_THROW(reg.registrate_multiple_point_clouds_parallel(one, gs, {}, 1, 1e-7, 1, 15.0, first, last),
                 std::invalid_argument);
    // The points have x equal to y, so they lie on one line and form no triangle.
    std::vector<nn::point> line = {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}};
    EXPECT_THROW(delaunay_build_with_sweephull(3, line.data()), std::runtime_error);
}

// Compares both directions: each exported symbol must belong to a public declaration, and each
// declared name must appear among the symbols.
TEST(CloudAlignmentPublicInterface, LibraryExportsExactlyItsPublicHeaders) {
    const std::vector<std::string> symbols = dynamic_symbols(CLOUD_ALIGNMENT_SO_PATH);
    ASSERT_FALSE(symbols.empty());

    const std::set<std::string> c_names = exported_declarations(header("nn.h"));
    const std::set<std::string> math_names = exported_declarations(header("math.h"));
    const std::set<std::string> utils_names = exported_declarations(header("utils.h"));
    // Exported classes, with the scope they are declared in.
    std::set<std::string> classes;
    for (const char* h : {"CInterpolater.h", "CPointCloudRegistrater.h", "CSimplePointCloud.h", "cresults.h"}) {
        const std::string text = header(h);
        // The flag holds for the whole header, so every exported class in it is given the
        // interpolation scope.
        const bool nested = text.find("namespace interpolation") != std::string::npos;
        // Only types with the macro between the keyword and the name match, so plain forward
        // declarations are passed over.
        const std::regex cls(R"((?:class|struct)\s+CLOUD_ALIGNMENT_API\s+(\w+))");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), cls); it != std::sregex_iterator(); ++it)
            classes.insert(std::string("cloud_alignment::") + (nested ? "interpolation::" : "") + (*it)[1].str() +
                           "::");
    }
    ASSERT_EQ(classes.size(), 5u);

    std::set<std::string> unexpected;
    std::set<std::string> seen_c, seen_math, seen_utils, seen_classes;
    for (const std::string& s : symbols) {
        // C names carry no parameter list after demangling, so the whole symbol is compared.
        if (c_names.count(s)) {
            seen_c.insert(s);
            continue;
        }
        std::string name = s;
        // Run-time type data counts as part of its class. "vtable for cloud_alignment::X" becomes
        // "cloud_alignment::X::", which then matches the class prefix below.
        for (const char* prefix : {"typeinfo name for ", "typeinfo for ", "vtable for "})
            if (name.rfind(prefix, 0) == 0)
                name = name.substr(std::string(prefix).size()) + "::";
        // A template instance's demangled name starts with its return type.
        const auto scope_at = name.find("cloud_alignment::");
        // A scope found only after the first parenthesis belongs to a parameter type, as in
        // "g(cloud_alignment::X)", so the function itself lies outside the library's namespace.
        if (scope_at == std::string::npos || (scope_at > 0 && name.find('(') < scope_at)) {
            unexpected.insert(s);
            continue;
        }
        const std::string qualified = name.substr(scope_at);
        bool ok = false;
        // The stored names end in "::", so a class whose name merely begins with another's does
        // not match it.
        for (const auto& c : classes)
            if (qualified.rfind(c, 0) == 0) {
                seen_classes.insert(c);
                ok = true;
            }
        if (!ok && qualified.rfind("cloud_alignment::math::", 0) == 0) {
            const std::string f = unqualified_function(qualified, "cloud_alignment::math::");
            ok = math_names.count(f) > 0;
            // Recording an undeclared name does no harm, because this set is only queried with
            // declared names; the symbol is still reported through ok.
            seen_math.insert(f);
        }
        if (!ok && qualified.rfind("cloud_alignment::utils::", 0) == 0) {
            const std::string f = unqualified_function(qualified, "cloud_alignment::utils::");
            ok = utils_names.count(f) > 0;
            seen_utils.insert(f);
        }
        if (!ok)
            unexpected.insert(s);
    }
    // Differences from both directions are gathered into one text, so a single failing run lists
    // them all.
    std::string report;
    for (const auto& n : unexpected)
        report += "exported but not in the public headers: " + n + "\n";
    for (const auto& n : c_names)
        if (!seen_c.count(n))
            report += "declared but not exported: " + n + "\n";
    for (const auto& n : math_names)
        if (!seen_math.count(n))
            report += "declared but not exported: math::" + n + "\n";
    for (const auto& n : utils_names)
        if (!seen_utils.count(n))
            report += "declared but not exported: utils::" + n + "\n";
    // A plain record (CColor) has no code to export; every class does.
    for (const auto& c : classes)
        if (!seen_classes.count(c) && c != "cloud_alignment::CColor::")
            report += "class without exported members: " + c + "\n";
    EXPECT_TRUE(report.empty()) << report;
}
