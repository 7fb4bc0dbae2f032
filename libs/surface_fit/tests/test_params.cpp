/*
 * Checks the command line parameter objects, their table and usage text, and the readers for the
 * header of a tree file. The parameters are global objects holding a name, a value and a set mark;
 * read fills them from arguments and writeValue turns the value back into text. Tests that read
 * arguments use local objects, so the globals keep their defaults. The header readers are fed
 * temporary files and must report a short file on stderr.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <surface_fit/surface_fit.h>

using namespace surface_fit;

TEST(Parameters, DefaultsAndWriteValue)
{
    char text[1024];
    // The globals must still hold their defaults here. run() overwrites several of them, so a test
    // that calls it in the same process has to put them back.
    Scale.writeValue(text);
    EXPECT_STREQ(text, "1.100000");
    CGSolverAccuracy.writeValue(text);
    EXPECT_STREQ(text, "0.001000");
    // The value is a float, so the literal needs its f: 1.1 as a double is a different number.
    EXPECT_EQ(Scale.value, 1.1f);
    EXPECT_EQ(CGSolverAccuracy.value, 0.001f);
    EXPECT_EQ(Depth.value, 8);
    EXPECT_EQ(Iters.value, 8);
    EXPECT_EQ(DataX.value, 32.f);
    EXPECT_EQ(Threads.value, static_cast<int>(std::thread::hardware_concurrency()));
    EXPECT_EQ(In.value, nullptr);
    // An unset text parameter holds null and is written as an empty string, as is a plain flag,
    // which has no value.
    In.writeValue(text);
    EXPECT_STREQ(text, "");
    Verbose.writeValue(text);
    EXPECT_STREQ(text, "");
    EXPECT_STREQ(Transform.name, "xForm");
    EXPECT_STREQ(ExactInterpolation.name, "exact");
}

TEST(Parameters, ReadIntFlagAndText)
{
    cmdLineParameter<int> p("x", 3);
    char arg[] = "12";
    char* argv[] = {arg};
    // read returns how many arguments it used. With none left it uses 0 and changes neither the
    // value nor the set mark.
    EXPECT_EQ(p.read(argv, 0), 0);
    EXPECT_EQ(p.value, 3);
    EXPECT_FALSE(p.set);
    EXPECT_EQ(p.read(argv, 1), 1);
    EXPECT_EQ(p.value, 12);
    EXPECT_TRUE(p.set);
    char bad[] = "abc";
    char* badv[] = {bad};
    // Text that is not a number still uses up its argument and gives 0, so the caller gets no sign
    // of the mistake from the return value.
    EXPECT_EQ(p.read(badv, 1), 1);
    EXPECT_EQ(p.value, 0);

    cmdLineReadable flag("f");
    // A flag takes no argument: it marks itself as set and leaves the next argument for others.
    EXPECT_EQ(flag.read(argv, 1), 0);
    EXPECT_TRUE(flag.set);

    cmdLineParameter<char*> t("t");
    char a1[] = "first", a2[] = "second";
    char* v1[] = {a1};
    char* v2[] = {a2};
    t.read(v1, 1);
    // A second read replaces the text of the first. The parameter keeps its own copy, so it does
    // not depend on the argument array afterwards.
    t.read(v2, 1);
    EXPECT_STREQ(t.value, "second");
    EXPECT_NE(t.value, a2); // a private copy

    cmdLineParameter<float> f("g");
    char fa[] = "0.25";
    char* fv[] = {fa};
    f.read(fv, 1);
    char text[64];
    f.writeValue(text);
    EXPECT_STREQ(text, "0.250000");
}

TEST(Parameters, TableOrderAndNames)
{
    // Order counts as well as spelling. A new parameter has to be added here at its place in
    // params, and both counts of 37 raised.
    const char* expected[] = {"degree", "bType", "in", "depth", "out", "xForm", "width", "scale", "verbose",
                              "cgAccuracy", "noComments", "kernelDepth", "samplesPerNode", "confidence",
                              "nonManifold", "polygonMesh", "ascii", "showResidual", "confidenceBias", "baseDepth",
                              "baseVCycles", "pointWeight", "voxel", "threads", "tree", "density", "fullDepth",
                              "iters", "data", "colors", "normals", "linearFit", "primalVoxel", "tempDir", "exact",
                              "performance", "maxMemory"};
    int n = 0;
    while (params[n])
    {
        // Stops the loop before it reads past the end of expected, should params hold more entries
        // or lack its closing null.
        ASSERT_LT(n, 37);
        EXPECT_STREQ(params[n]->name, expected[n]);
        n++;
    }
    EXPECT_EQ(n, 37);
    EXPECT_STREQ(BoundaryNames[2], "Neumann");
    // The name list ends with null. Usage text counts from 1, so index 2 appears there as "3]
    // Neumann".
    EXPECT_EQ(BoundaryNames[3], nullptr);
    EXPECT_STREQ(ShowGlobalResidualNames[1], "show last");
    EXPECT_STREQ(FEMTreeRealNames[1], "double");
}

TEST(Parameters, ConversionHelpers)
{
    EXPECT_EQ(cmdLineInitialize<int>(), 0);
    EXPECT_EQ(cmdLineInitialize<char*>(), nullptr);
    char src[] = "abc";
    char* c = cmdLineCopy<char*>(src);
    EXPECT_STREQ(c, "abc");
    EXPECT_NE(c, src);
    // The pointer is passed by address so that it can be set to null, which leaves no stale
    // pointer behind.
    cmdLineCleanUp(&c);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(cmdLineStringToType<int>("42"), 42);
    EXPECT_EQ(cmdLineStringToType<double>("0.5"), 0.5);
    char text[32];
    cmdLineWriteValue<double>(0.5, text);
    EXPECT_STREQ(text, "0.500000");
    cmdLineWriteValue<char*>(nullptr, text);
    EXPECT_STREQ(text, "");
}

TEST(Parameters, UsageListsEveryLine)
{
    testing::internal::CaptureStdout();
    char name[] = "prog";
    ShowUsage(name);
    std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(out.rfind("Usage: prog\n\t --in <input points>\n\t[--out <ouput triangle mesh>]\n", 0), 0u);
    EXPECT_NE(out.find("\t[--degree <b-spline degree>=2]\n\t[--bType <boundary type>=2]\n\t\t1] free\n\t\t2] "
                       "Dirichlet\n\t\t3] Neumann\n"),
              std::string::npos);
    EXPECT_NE(out.find("\t[--pointWeight <interpolation weight>=2.000e+00 * <b-spline degree>]\n"), std::string::npos);
    EXPECT_NE(out.find("\t[--cgAccuracy <cg solver accuracy>=0.001]\n"), std::string::npos);
    EXPECT_NE(out.find("\t[--scale <scale factor>=1.100000]\n"), std::string::npos);
    // The last line is 13 characters long: a tab, 11 for [--verbose] and the newline.
    EXPECT_EQ(out.substr(out.size() - 13), "\t[--verbose]\n");
    int lines = 0;
    for (char ch : out)
        lines += ch == '\n';
    EXPECT_EQ(lines, 38);
}

TEST(TreeFileHeader, ReadersAndShortFiles)
{
    FILE* f = std::tmpfile();
    // The file starts with the real type, 1 for double, and the dimension 3. Next come a count and
    // that many signatures, so sig holds the count 3 followed by three values.
    int head[2] = {1, 3};
    std::fwrite(head, sizeof(int), 2, f);
    unsigned sig[4] = {3, 4, 4, 4};
    std::fwrite(sig, sizeof(unsigned), 4, f);
    // Going from writing to reading on one stream needs a reposition in between. The two readers
    // then work in sequence, the second starting where the first stopped.
    std::rewind(f);
    FEMTreeRealType rt;
    int dim;
    ASSERT_TRUE(ReadFEMTreeParameter(f, rt, dim));
    EXPECT_EQ(rt, FEM_TREE_REAL_DOUBLE);
    EXPECT_EQ(dim, 3);
    unsigned count = 0;
    unsigned* s = ReadDenseNodeDataSignatures(f, count);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(s[0], 4u);
    EXPECT_EQ(s[2], 4u);
    // The array returned by the reader belongs to the caller.
    delete[] s;
    std::fclose(f);

    // A count far beyond the file: fails on the short read.
    f = std::tmpfile();
    // The count announces 4294967280 signatures, but only one follows.
    unsigned huge[2] = {0xFFFFFFF0u, 4};
    std::fwrite(huge, sizeof(unsigned), 2, f);
    std::rewind(f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadDenseNodeDataSignatures(f, count), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ERROR] ReadDenseNodeDataSignatures: Failed to read signatures\n");
    std::fclose(f);

    f = std::tmpfile();
    // Only the real type is written, so the first read succeeds and the message must name the
    // dimension.
    std::fwrite(head, sizeof(int), 1, f);
    std::rewind(f);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadFEMTreeParameter(f, rt, dim));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR] ReadFEMTreeParameter: Failed to read dimension\n");
    std::fclose(f);
}
