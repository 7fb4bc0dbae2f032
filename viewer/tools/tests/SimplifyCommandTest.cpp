// qiv_simplify as a user runs it: the sample scan simplified end to end on PoCL's processor device
// (allowed through "gpu_allow_cpu" in a scratch per-user folder), its OBJ, MTL and PNG maps checked
// by an independent reader (Python, PIL), no temporary files left; textured and untextured scans
// saved under the model's names with the umask's permissions; and its refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/TempHome.h"

namespace {

// The code stays -1 when the command could not be started or did not exit normally, which no
// expected exit code matches.
struct Outcome
{
    int code = -1;
    std::string output;
};

// Runs a shell command line (every part is quoted by the caller) and collects its output.
Outcome run(const std::string& command)
{
    Outcome r;
    // The redirection ends up behind the whole line, so in "umask 022; program" it applies to the
    // program. Its error messages then land in the same text as its normal output.
    std::FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buffer[4096];
    size_t n;
    // Appending by count keeps zero bytes, and reading until 0 drains the pipe, so the command
    // can't block on a full one before pclose() waits for it.
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        r.output.append(buffer, n);
    const int status = pclose(p);
    // pclose() returns a wait status, not the exit code: on Linux exit(2) arrives as 512, from
    // which WEXITSTATUS takes 2.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Between single quotes the shell takes every character literally, spaces and dollar signs
// included. The text itself must not contain a single quote, as that would end the quoting.
std::string shellQuoted(const std::string& s)
{
    return "'" + s + "'";
}

// Lists only names with the prefixes of the program's temporary models and maps, so other entries
// in the folder don't count as leftovers. rfind(prefix, 0) == 0 tests for a beginning. The names
// come in directory order, and a folder that can't be opened gives an empty list.
std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("remeshed_", 0) == 0 || name.rfind("normal_map_", 0) == 0 ||
                name.rfind("diffuse_map_", 0) == 0)
                names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// Every file name in a folder, sorted.
std::vector<std::string> allFilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    // readdir() promises no order; sorting makes the result comparable with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// The first word after `keyword` on each line of a text file that starts with it.
std::vector<std::string> statements(const std::string& path, const std::string& keyword)
{
    std::vector<std::string> found;
    std::istringstream in(qivtest::readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        // The whole first word must match, and a keyword without a value is skipped. For "mtllib
        // scan.mtl" and the keyword "mtllib" the result is "scan.mtl".
        if (words >> key >> value && key == keyword)
            found.push_back(value);
    }
    return found;
}

// Width and height from a PNG file's header; {0, 0} when it is not a PNG.
std::pair<unsigned, unsigned> pngSize(const std::string& path)
{
    const std::string b = qivtest::readFile(path);
    // Bytes 0 to 7 are the signature, 8 to 11 the chunk length, 12 to 15 the name IHDR, 16 to 19
    // the width and 20 to 23 the height, so 24 bytes are the least that can be read.
    if (b.size() < 24 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || b.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    const auto be32 = [&](size_t at) {
        unsigned v = 0;
        // The most significant byte comes first. Without the cast a byte from 0x80 up could turn
        // negative and fill the upper bits; with it 00 00 00 80 gives 128.
        for (size_t i = 0; i < 4; ++i)
            v = (v << 8) | unsigned(static_cast<unsigned char>(b[at + i]));
        return v;
    };
    return {be32(16), be32(20)};
}

// Every test works in its own home, with `temp` for the program's temporary files and `out` for
// its results. Keeping them apart lets a test list what was saved and what was left behind
// separately.
class SimplifyCommand : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Must be in place before simplify() starts the program, which otherwise refuses a
        // processor device and exits with 1.
        ASSERT_TRUE(qivtest::writeFile(home.qivRoot() + "common/commonconfig.ini", "[General]\ngpu_allow_cpu=true\n"));
        temp = home.path() + "/tmp";
        out = home.path() + "/out";
        ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    }

    // `arguments` goes into the command line as it is, so callers quote the paths in it. The umask
    // is set in the shell and inherited by the program, without changing the test process. The two
    // variables stand directly before the program and hold for that command only; the PoCL cache
    // lies outside the test's home, so compiled kernels can be reused between runs.
    Outcome simplify(const std::string& arguments, const std::string& umask = "022")
    {
        return run("umask " + umask + "; TMPDIR=" + shellQuoted(temp) + " POCL_CACHE_DIR=" +
                   shellQuoted(QIV_POCL_CACHE_DIR) + " " + shellQuoted(QIV_SIMPLIFY) + " " + arguments);
    }

    qivtest::TempHome home;
    std::string temp, out;
    const std::string sample = std::string(QIV_SOURCE_DIR) + "/samples/sample_scan/sample_scan.obj";
};

} // namespace

TEST_F(SimplifyCommand, TheSampleScanIsSavedAsARemeshedObjWithItsMaps)
{
    const std::string result = out + "/scan_simplified.obj";
    // The same 256 goes to the checker below, so the two have to be changed together.
    const Outcome r = simplify(shellQuoted(sample) + " " + shellQuoted(result) + " --texture-size 256");
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("saved " + result), std::string::npos) << r.output;
    const Outcome check = run("/usr/bin/python3 " + shellQuoted(std::string(QIV_TOOLS_TEST_DIR) + "/check_simplified.py") + " " +
                          shellQuoted(result) + " " + shellQuoted(sample) + " 256");
    EXPECT_EQ(check.code, 0) << check.output;
    // The report must begin with "ok: ". As both streams are collected, even a warning printed
    // ahead of it would fail this check.
    EXPECT_EQ(check.output.rfind("ok: ", 0), 0u) << check.output;
    // The run's temporary OBJ and maps went with its scene.
    EXPECT_TRUE(filesIn(temp).empty()) << filesIn(temp).front();
}

TEST_F(SimplifyCommand, TexturedAndUntexturedScansSaveTheirMapsUnderTheModelsName)
{
    // Untextured copies of the sample scan: without a material file, and with one that gives a colour only.
    const std::string obj = qivtest::readFile(sample);
    ASSERT_FALSE(obj.empty());
    std::string bare;
    {
        // Copies the scan line by line without the statements that refer to a material. getline()
        // drops the line end, so it is added again.
        std::istringstream in(obj);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("mtllib", 0) != 0 && line.rfind("usemtl", 0) != 0)
                bare += line + "\n";
    }
    const std::string input = home.path() + "/in";
    ASSERT_TRUE(qivtest::writeFile(input + "/bare.obj", bare));
    std::string coloured = obj;
    // 22 is the length of "mtllib sample_scan.mtl" and must follow the searched text. If the
    // sample no longer held that statement, find() would return npos and replace() would throw.
    coloured.replace(coloured.find("mtllib sample_scan.mtl"), 22, "mtllib coloured.mtl");
    ASSERT_TRUE(qivtest::writeFile(input + "/coloured.obj", coloured));
    // Kd sets a colour but names no image, so this case must end without a diffuse map, just like
    // the one without a material.
    ASSERT_TRUE(qivtest::writeFile(input + "/coloured.mtl", "newmtl scan_material\nKd 0.8 0.5 0.3\n"));

    // `name` serves as the folder and the base name of the output, so every expected file name
    // follows from it. `textured` decides whether a diffuse map is expected.
    const struct
    {
        std::string input;
        std::string name;
        bool textured;
    } cases[] = {
        {sample, "scan", true},
        {input + "/bare.obj", "bare", false},
        {input + "/coloured.obj", "coloured", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = out + "/" + c.name;
        // A folder for each case, so its listing shows exactly what that one run saved.
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        // A mask that a private 0600 file would not show.
        const Outcome r = simplify(shellQuoted(c.input) + " " + shellQuoted(folder + "/" + c.name + ".obj") +
                                       " --texture-size 128",
                                   "027");
        ASSERT_EQ(r.code, 0) << r.output;

        // In sorted order, to match allFilesIn(): '.' comes before '_', so the OBJ and MTL precede
        // the maps. The diffuse map goes in at index 2, ahead of the normal map.
        std::vector<std::string> expected = {c.name + ".mtl", c.name + ".obj", c.name + "_normal.png"};
        if (c.textured)
            expected.insert(expected.begin() + 2, c.name + "_diffuse.png");
        EXPECT_EQ(allFilesIn(folder), expected);
        // New files are normally created with 0666, and the mask 027 leaves 0640 of that. A map
        // moved over from a private temporary file would still have 0600.
        for (const std::string& name : allFilesIn(folder))
            EXPECT_EQ(qivtest::fileMode(folder + "/" + name), 0640) << name;

        // Exactly one statement, with the bare file name, so the saved model can be moved to
        // another folder along with its material.
        EXPECT_EQ(statements(folder + "/" + c.name + ".obj", "mtllib"), std::vector<std::string>{c.name + ".mtl"});
        std::map<std::string, std::string> maps = {{"normal", c.name + "_normal.png"}};
        if (c.textured)
            maps["diffuse"] = c.name + "_diffuse.png";
        EXPECT_EQ(qivtest::mtlMaps(folder + "/" + c.name + ".mtl"), maps);
        for (const auto& map : maps)
            EXPECT_EQ(pngSize(folder + "/" + map.second), std::make_pair(128u, 128u)) << map.second;
        // `temp` is shared by all cases, so checking it inside the loop ties a leftover to the run
        // that made it. The message is evaluated only on failure, so front() is never called on an
        // empty list.
        EXPECT_TRUE(filesIn(temp).empty()) << filesIn(temp).front();
    }
}

TEST_F(SimplifyCommand, RefusalsExitWithoutWriting)
{
    const std::string existing = out + "/existing.obj";
    ASSERT_TRUE(qivtest::writeFile(existing, "# kept\n"));
    // A map of the name the result would take.
    const std::string existingMap = out + "/b_normal.png";
    // Only the map exists here, not b.obj, so the refusal has to come from checking the files that
    // would be saved beside the model.
    ASSERT_TRUE(qivtest::writeFile(existingMap, "kept"));
    // Code 2 stands for arguments refused before any work starts, 1 for a failure afterwards. A
    // texture size of 5 lies below the minimum of 64. The missing scan passes the argument checks
    // and fails only on loading, so that case needs the OpenGL and OpenCL set-up to succeed first.
    const struct
    {
        std::string arguments;
        int code;
        const char* says;
    } cases[] = {
        {"", 2, "usage: qiv_simplify"},
        {shellQuoted(sample), 2, "usage: qiv_simplify"},
        {shellQuoted(sample) + " " + shellQuoted(out + "/a.obj") + " --texture-size 5", 2, "usage: qiv_simplify"},
        {shellQuoted(sample) + " " + shellQuoted(out + "/a.obj") + " --unknown", 2, "usage: qiv_simplify"},
        {shellQuoted(sample) + " " + shellQuoted(out + "/a.png"), 2, "the output must be an OBJ file"},
        {shellQuoted(sample) + " " + shellQuoted(existing), 2, "exists; choose a new name"},
        {shellQuoted(sample) + " " + shellQuoted(out + "/b.obj"), 2, "b_normal.png exists; choose a new name"},
        {shellQuoted(home.path() + "/missing.obj") + " " + shellQuoted(out + "/a.obj"), 1, "cannot load"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome r = simplify(c.arguments);
        EXPECT_EQ(r.code, c.code) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    // Checked after all cases, so the content must have survived every run and not just the one
    // that named the file.
    EXPECT_EQ(qivtest::readFile(existing), "# kept\n");
    EXPECT_EQ(qivtest::readFile(existingMap), "kept");
    EXPECT_TRUE(qivtest::readFile(out + "/b.obj").empty());
    EXPECT_TRUE(qivtest::readFile(out + "/a.obj").empty());
    EXPECT_TRUE(filesIn(temp).empty());
}
