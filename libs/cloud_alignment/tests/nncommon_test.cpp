// Circles, number conversion, point files and point-array utilities.
#include "cloud_alignment/nn.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// Ties the file to the object's lifetime: it is complete and closed once the constructor returns
// and is deleted by the destructor. The process id and a running number keep names apart between
// processes and between objects.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& text) {
        path = (std::filesystem::temp_directory_path() /
                ("ca_points_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++) + ".txt"))
                   .string();
        std::ofstream(path) << text;
    }
    ~TempFile() { std::remove(path.c_str()); }
    static int& counter() {
        static int c = 0;
        return c;
    }
};

// Owns an array from the C allocator, hence free and not delete. The start value -1 lets a test
// tell a count set to 0 from one never written. Do not copy it: both copies would free the same
// array.
struct Points {
    int n = -1;
    nn::point* p = nullptr;
    ~Points() { std::free(p); }
};

// The file is gone when this returns, so the points must be in memory by then. The tests pass a
// fresh object each time, because the pointer in it is overwritten.
void read(const std::string& text, int dim, Points& out) {
    TempFile f(text);
    points_read(const_cast<char*>(f.path.c_str()), dim, &out.n, &out.p);
}

} // namespace

TEST(Circles, BuildContainAndDegenerateCases) {
    nn::point a = {0, 0, 0}, b = {2, 0, 0}, c = {0, 2, 0};
    circle k;
    // The right angle lies at a, so the centre is the midpoint of the opposite side, (1, 1), at
    // distance sqrt(2) from each corner.
    EXPECT_EQ(circle_build1(&k, &a, &b, &c), 1);
    EXPECT_DOUBLE_EQ(k.x, 1.0);
    EXPECT_DOUBLE_EQ(k.y, 1.0);
    EXPECT_DOUBLE_EQ(k.r, std::sqrt(2.0));

    nn::point on = {2, 2, 0}; // on the circle
    // The boundary counts as inside. Moving x from 2 to 2.01 raises the distance from about 1.414
    // to 1.421 and puts the point outside.
    EXPECT_EQ(circle_contains(&k, &on), 1);
    nn::point out = {2.01, 2, 0};
    EXPECT_EQ(circle_contains(&k, &out), 0);

    nn::point l1 = {0, 0, 0}, l2 = {1, 1, 0}, l3 = {3, 3, 0};
    // Points on one line have no circle: the result is 0 and all fields become NaN. Such a circle
    // then contains nothing, not even a point it was built from.
    EXPECT_EQ(circle_build1(&k, &l1, &l2, &l3), 0);
    EXPECT_TRUE(std::isnan(k.x) && std::isnan(k.y) && std::isnan(k.r));
    EXPECT_EQ(circle_contains(&k, &l1), 0);

    // Nearly collinear: radius beyond 1e7 times the spread, the centre is dropped.
    nn::point f1 = {0, 0, 0}, f2 = {1, 1e-9, 0}, f3 = {2, 0, 0};
    // A height of 1e-9 over a base of 2 gives a radius near 5e8. circle_build2 still returns 1, so
    // callers must check the centre for NaN; circle_build1 keeps the centre for the same points.
    EXPECT_EQ(circle_build2(&k, &f1, &f2, &f3), 1);
    EXPECT_TRUE(std::isnan(k.x) && std::isnan(k.y));
    EXPECT_TRUE(std::isfinite(k.r));
    EXPECT_EQ(circle_build1(&k, &f1, &f2, &f3), 1);
    EXPECT_TRUE(std::isfinite(k.x));
}

TEST(Str2Double, ConvertsLeadingNumbersInTheCLocale) {
    double v = 0;
    char digits[] = "12abc";
    // Text after a leading number is ignored. Without such a number, or with a null string, the
    // result is 0 and the value is overwritten with NaN, not left at its old content.
    EXPECT_EQ(str2double(digits, &v), 1);
    EXPECT_EQ(v, 12.0);
    char letters[] = "abc";
    EXPECT_EQ(str2double(letters, &v), 0);
    EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(str2double(nullptr, &v), 0);
    EXPECT_TRUE(std::isnan(v));

    // A comma locale does not change the decimal point.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = old ? old : "C";
    ASSERT_TRUE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) << "de_DE.UTF-8 is not installed (scripts/install-deps makes it)";
    char dec[] = "1.5";
    EXPECT_EQ(str2double(dec, &v), 1);
    EXPECT_EQ(v, 1.5);
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(PointsRead, ColumnsSeparatorsCommentsAndBadTokens) {
    Points p;
    // Comma, semicolon, blank and tab all separate columns. The comment line and the line with the
    // bad token are dropped, leaving (1, 2), (5, 6) and (7, 8). With two dimensions a third column
    // is ignored and z is NaN.
    read("1,2;3\n# 9 9\n4 x\n\t5\t6\n7 8 9\n", 2, p);
    ASSERT_EQ(p.n, 3);
    EXPECT_EQ(p.p[0].x, 1.0);
    EXPECT_EQ(p.p[0].y, 2.0);
    EXPECT_TRUE(std::isnan(p.p[0].z));
    EXPECT_EQ(p.p[1].x, 5.0);
    EXPECT_EQ(p.p[2].y, 8.0);

    Points q;
    // With three dimensions a line of two numbers is dropped, while text after the third number
    // does no harm.
    read("1 2 3\n4 5\n6 7 8 extra\n", 3, q);
    ASSERT_EQ(q.n, 2);
    EXPECT_EQ(q.p[1].z, 8.0);

    Points none;
    read("# only a comment\n", 2, none);
    EXPECT_EQ(none.n, 0);
    EXPECT_EQ(none.p, nullptr);

    Points bad_dim;
    // An unsupported dimension is not reported by an exception but gives the same empty result as
    // a file without points.
    read("1 2 3\n", 4, bad_dim);
    EXPECT_EQ(bad_dim.n, 0);
    EXPECT_EQ(bad_dim.p, nullptr);
}

TEST(PointsRead, ManyLinesGrowTheArray) {
    std::string text;
    // Enough lines that the array must grow while reading; the last point, with y = 2 * 2999,
    // shows that nothing was lost on the way.
    for (int i = 0; i < 3000; ++i)
        text += std::to_string(i) + " " + std::to_string(2 * i) + " 0.5\n";
    Points p;
    read(text, 3, p);
    ASSERT_EQ(p.n, 3000);
    EXPECT_EQ(p.p[2999].y, 5998.0);
}

TEST(PointsRead, MissingFileThrows) {
    int n = 5;
    // A made-up address that must never be dereferenced or freed, so a raw pointer is used here
    // and not Points, whose destructor would free it.
    nn::point* p = reinterpret_cast<nn::point*>(8);
    char name[] = "/nonexistent/folder/points.txt";
    try {
        points_read(name, 2, &n, &p);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The message joins the file name and the system's error text and ends in a line feed.
        EXPECT_EQ(std::string(e.what()), "/nonexistent/folder/points.txt: No such file or directory\n");
    }
}

TEST(NnQuit, ThrowsWithTheMessage) {
    try {
        nn_quit("%s %d", "bad", 3);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad 3");
    }
}

TEST(PointsGenerate, GridLayout) {
    Points one;
    // A single node goes to the middle of each range, (0 + 4) / 2 = 2, and not to its lower end.
    points_generate(1, 1, &one.n, &one.p, 0.0, 4.0, -2.0, 2.0);
    ASSERT_EQ(one.n, 1);
    EXPECT_EQ(one.p[0].x, 2.0);
    EXPECT_EQ(one.p[0].y, 0.0);

    Points g;
    // x runs fastest: indices 0 to 2 form the row at y = 10 and 3 to 5 the row at y = 20. Both
    // ends of the range are nodes, so the x step is 0.5.
    points_generate(3, 2, &g.n, &g.p, 0.0, 1.0, 10.0, 20.0);
    ASSERT_EQ(g.n, 6);
    EXPECT_EQ(g.p[1].x, 0.5);
    EXPECT_EQ(g.p[1].y, 10.0);
    EXPECT_EQ(g.p[3].x, 0.0);
    EXPECT_EQ(g.p[3].y, 20.0);
    EXPECT_EQ(g.p[5].x, 1.0);

    Points none;
    points_generate(0, 4, &none.n, &none.p, 0, 1, 0, 1);
    EXPECT_EQ(none.n, 0);
    EXPECT_EQ(none.p, nullptr);
}

TEST(PointsGetrange, PresetValuesAndZoom) {
    nn::point p[3] = {{1, 5, 0}, {3, -1, 0}, {2, 2, 0}};
    // NaN asks for a bound to be computed, and any other value is kept. So xmin stays 0 although
    // the smallest x is 1.
    double xmin = 0.0, xmax = NAN, ymin = NAN, ymax = NAN;
    points_getrange(3, p, &xmin, &xmax, &ymin, &ymax, 1.0);
    EXPECT_EQ(xmin, 0.0);
    EXPECT_EQ(xmax, 3.0);
    EXPECT_EQ(ymin, -1.0);
    EXPECT_EQ(ymax, 5.0);

    xmin = NAN, xmax = NAN, ymin = NAN, ymax = 10.0;
    // A null pointer leaves that bound out, so the 10 in ymax plays no part.
    points_getrange(3, p, &xmin, &xmax, &ymin, nullptr, 2.0);
    EXPECT_EQ(xmin, 0.0); // centre 2, half width 1 -> 2
    EXPECT_EQ(xmax, 4.0);
    EXPECT_EQ(ymin, -1.0); // ymax not computed: y is not zoomed
}

TEST(PointsThin, GridAndLine) {
    Points g;
    g.n = 4;
    // The array comes from malloc because thinning may replace or release it, and Points later
    // frees what is left.
    g.p = static_cast<nn::point*>(std::malloc(4 * sizeof(nn::point)));
    nn::point src[4] = {{0, 0, 1}, {1, 0, 2}, {0, 1, 3}, {1, 1, 6}};
    std::copy(src, src + 4, g.p);
    // One cell takes all four points and yields their mean, in z (1 + 2 + 3 + 6) / 4 = 3.
    points_thingrid(&g.n, &g.p, 1, 1);
    ASSERT_EQ(g.n, 1);
    EXPECT_EQ(g.p[0].x, 0.5);
    EXPECT_EQ(g.p[0].z, 3.0);

    // Every point on one vertical line: the zero-width axis falls into one column.
    Points v;
    v.n = 3;
    v.p = static_cast<nn::point*>(std::malloc(3 * sizeof(nn::point)));
    nn::point col[3] = {{2, 0, 1}, {2, 1, 1}, {2, 4, 1}};
    std::copy(col, col + 3, v.p);
    points_thingrid(&v.n, &v.p, 3, 2);
    // The y range 0 to 4 splits at 2: the points at 0 and 1 merge, and the one at 4 stays alone.
    // Empty cells give no point.
    EXPECT_EQ(v.n, 2);

    Points e;
    e.n = 2;
    e.p = static_cast<nn::point*>(std::malloc(2 * sizeof(nn::point)));
    points_thingrid(&e.n, &e.p, 0, 3);
    EXPECT_EQ(e.n, 0);
    EXPECT_EQ(e.p, nullptr);

    // Clusters closed by the length limit are written; the open one at the end is not.
    Points l;
    l.n = 6;
    l.p = static_cast<nn::point*>(std::malloc(6 * sizeof(nn::point)));
    nn::point line[6] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {10, 0, 0}, {11, 0, 0}, {12, 0, 0}};
    std::copy(line, line + 6, l.p);
    // The first three points span a length of 2, within the limit of 2.5, and average to x = 1.
    // The jump to 10 closes that cluster.
    points_thinlin(&l.n, &l.p, 2.5);
    ASSERT_EQ(l.n, 1);
    EXPECT_EQ(l.p[0].x, 1.0);

    // A NaN point closes the open cluster.
    Points s;
    s.n = 4;
    s.p = static_cast<nn::point*>(std::malloc(4 * sizeof(nn::point)));
    nn::point sep[4] = {{0, 0, 1}, {1, 0, 3}, {NAN, 0, 0}, {5, 5, 5}};
    std::copy(sep, sep + 4, s.p);
    // The limit of 10 is not reached by the first two points, so it is the NaN that ends their
    // cluster, with mean z (1 + 3) / 2 = 2.
    points_thinlin(&s.n, &s.p, 10.0);
    ASSERT_EQ(s.n, 1);
    EXPECT_EQ(s.p[0].z, 2.0);
}

TEST(PointsScale, ToSquareAndBack) {
    nn::point p[3] = {{0, 0, 0}, {2, 8, 0}, {1, 4, 0}};
    // Returns the y range over the x range, 8 / 2 = 4, and divides each y by it.
    EXPECT_EQ(points_scaletosquare(3, p), 4.0);
    EXPECT_EQ(p[1].y, 2.0);
    // The factor is a divisor: 2 / 0.5 = 4. Passing the reciprocal of the returned ratio restores
    // the original y values.
    points_scale(3, p, 0.5);
    EXPECT_EQ(p[1].y, 4.0);
    nn::point flat[2] = {{0, 1, 0}, {2, 1, 0}};
    // Without any extent in y there is no usable ratio: the result is NaN and the points stay
    // unscaled.
    EXPECT_TRUE(std::isnan(points_scaletosquare(2, flat)));
    EXPECT_EQ(flat[0].y, 1.0);
}
