// Start-up time of the viewer on a 208k-triangle binary PLY: from spawning the
// process to the log line of the first frame drawn with the model, beside
// f3d rendering the same file with --output (spawn to exit). Best of several
// runs each; prints ours, f3d's and the ratio.
//
//   bench_startup [runs] [viewer]   (default 5 runs of the viewer built here;
//                                    needs a display, e.g. xvfb-run)

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Must match the text the viewer logs, character for character; otherwise no run is ever seen to
// finish and each one ends as a failure.
const char* const FirstFrameMarker = "start-up: first frame with the model";

// A closed torus of rings x segments quads, two triangles each.
bool writeTorusPly(const std::string& path, int rings, int segments)
{
    std::ofstream out(path, std::ios::binary);
    if (!out)
        return false;
    // No seam vertices are stored, as the index arithmetic below wraps round. 322 rings of 323
    // segments give 104,006 vertices and 208,012 faces.
    const int vertices = rings * segments;
    const int faces = 2 * rings * segments;
    // The header fixes the byte layout of what follows: three floats per vertex, then one count
    // byte and three 32-bit indices per face, with all vertices ahead of the faces.
    out << "ply\nformat binary_little_endian 1.0\n"
        << "element vertex " << vertices << "\nproperty float x\nproperty float y\nproperty float z\n"
        << "element face " << faces << "\nproperty list uchar int vertex_indices\nend_header\n";
    const double pi = 3.14159265358979323846;
    std::vector<float> xyz;
    xyz.reserve(size_t(vertices) * 3);
    for (int r = 0; r < rings; ++r) {
        const double u = 2 * pi * r / rings;
        for (int s = 0; s < segments; ++s) {
            const double v = 2 * pi * s / segments;
            // Distance from the axis: the tube has radius 15 around a circle of radius 40, so this
            // ranges from 25 to 55.
            const double radius = 40.0 + 15.0 * std::cos(v);
            xyz.push_back(float(radius * std::cos(u)));
            xyz.push_back(float(radius * std::sin(u)));
            xyz.push_back(float(15.0 * std::sin(v)));
        }
    }
    out.write(reinterpret_cast<const char*>(xyz.data()), std::streamsize(xyz.size() * sizeof(float)));
    // 13 bytes packed by hand, as a struct of one char and three ints would be padded to 16 and no
    // longer fit the format.
    std::vector<char> face(1 + 3 * sizeof(int32_t));
    face[0] = 3;
    auto emit = [&](int32_t a, int32_t b, int32_t c) {
        std::memcpy(&face[1], &a, 4);
        std::memcpy(&face[5], &b, 4);
        std::memcpy(&face[9], &c, 4);
        out.write(face.data(), std::streamsize(face.size()));
    };
    for (int r = 0; r < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            // The modulo closes the torus in both directions. For the last quad, r = 321 and s =
            // 322: a = 104005, b = 322, c = 0, d = 103683.
            const int32_t a = r * segments + s;
            const int32_t b = ((r + 1) % rings) * segments + s;
            const int32_t c = ((r + 1) % rings) * segments + (s + 1) % segments;
            const int32_t d = r * segments + (s + 1) % segments;
            emit(a, b, c);
            emit(a, c, d);
        }
    }
    return bool(out);
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& output)
{
    // The pointers refer to the strings in args, which outlive the call; execv needs the null
    // entry at the end.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    // The caller leaves here with the child's id; everything below runs in the child alone, so its
    // environment changes never reach this process.
    if (pid != 0)
        return pid;
    // putenv stores the pointer itself, not a copy. That works because env stays untouched until
    // execv replaces the process.
    for (const std::string& e : env)
        putenv(const_cast<char*>(e.c_str()));
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    // Returns only on failure and does not search PATH, so the program has to be given as a path.
    execv(argv[0], argv.data());
    // _exit rather than exit, so that output buffered by the parent before the fork is not flushed
    // a second time. 127 is the shell's code for a command that could not be run.
    _exit(127);
}

bool fileContains(const std::string& path, const char* text)
{
    // A file that does not exist yet reads as empty and so does not match, which lets timeViewer
    // poll before the log has been created.
    std::ifstream in(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
}

// Seconds from spawn to the first-frame line in the viewer's log; negative on
// failure or after 60 s.
double timeViewer(const std::string& viewer, const std::string& home, const std::string& model)
{
    const std::string log = home + "/data/Mardoxa/QIV/viewer/viewer.log";
    // A log left from the previous run already holds the marker and would end the new run at once
    // with a time near zero.
    std::remove(log.c_str());
    // Points the viewer's folders into the scratch home. The log path above depends on
    // XDG_DATA_HOME, so the two have to change together.
    const std::vector<std::string> env = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                          "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache",
                                          "XDG_RUNTIME_DIR=" + home + "/runtime"};
    const Clock::time_point start = Clock::now();
    const pid_t pid = spawn({viewer, model}, env, home + "/viewer.out");
    double seconds = -1;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the viewer is running. Once it returns the pid the child has
        // been reaped, so this path must not go on to the kill below.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::cerr << "viewer exited before its first frame (see " << log << ")\n";
            return -1;
        }
        if (fileContains(log, FirstFrameMarker)) {
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            break;
        }
        // seconds is still -1 here, and the break leads to the shutdown below, so a viewer that
        // hangs is stopped as well.
        if (Clock::now() - start > std::chrono::seconds(60)) {
            std::cerr << "no first frame within 60 s (see " << log << ")\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The time is already taken, so shutting down is not part of it. The viewer gets 500 * 10 ms =
    // 5 s to leave on its own; waiting for it keeps it from competing with the next run.
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return seconds;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be caught or ignored, so the wait after it needs no time limit.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return seconds;
}

double timeF3d(const std::string& f3d, const std::string& home, const std::string& model)
{
    const std::string image = home + "/f3d.png";
    // Otherwise an image from an earlier run could make a failed one look successful.
    std::remove(image.c_str());
    const std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                          "XDG_CACHE_HOME=" + home + "/cache"};
    const Clock::time_point start = Clock::now();
    const pid_t pid = spawn({f3d, "--output=" + image, model}, env, home + "/f3d.out");
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    struct stat st{};
    // The exit code means something only after a normal exit, so WIFEXITED is tested first. A
    // failed execv arrives here too, as code 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || stat(image.c_str(), &st) != 0 || st.st_size == 0) {
        std::cerr << "f3d failed (see " << home << "/f3d.out)\n";
        return -1;
    }
    return seconds;
}

double best(const std::vector<double>& times)
{
    // -1 stands for no successful run, and failed runs are skipped: {-1, 0.9, 0.7} gives 0.7.
    double b = -1;
    for (double t : times)
        if (t >= 0 && (b < 0 || t < b))
            b = t;
    return b;
}

void printRuns(const char* name, const std::vector<double>& times)
{
    std::printf("%-8s runs:", name);
    for (double t : times)
        std::printf(" %.0f", t * 1000);
    std::printf(" ms\n");
}

} // namespace

int main(int argc, char** argv)
{
    // atoi yields 0 for text that is not a number, which the lower bound turns into one run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (!std::getenv("DISPLAY")) {
        std::cerr << "bench_startup needs a display (run it under xvfb-run)\n";
        return 2;
    }
    // The same software renderer for both programs.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // Set in this process, from which both programs inherit it through fork and execv.
    setenv("GALLIUM_DRIVER", "llvmpipe", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Run as root here, where the embedded browser's sandbox cannot start.
    if (geteuid() == 0)
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    if (!std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"))
        setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);

    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qiv-bench-startup-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string home = dir;
    for (const char* sub : {"/data", "/config", "/cache", "/runtime"})
        mkdir((home + sub).c_str(), 0700);
    const std::string model = home + "/torus.ply";
    // 322 x 323 quads: 208,012 triangles.
    if (!writeTorusPly(model, 322, 323)) {
        std::cerr << "cannot write " << model << '\n';
        return 1;
    }

    const std::string viewer = argc > 2 ? argv[2] : QIV_VIEWER_EXE;
    const std::string f3d = QIV_F3D_EXE;
    // Without f3d the viewer is still timed; only the comparison is dropped.
    const bool haveF3d = access(f3d.c_str(), X_OK) == 0;

    // One start not counted: the viewer's first start in a fresh home makes
    // its data folders, which a user's later starts do not.
    timeViewer(viewer, home, model);
    std::vector<double> ours, theirs;
    // The two programs take turns, so a slow change in the machine's load falls on both alike.
    for (int i = 0; i < runs; ++i) {
        ours.push_back(timeViewer(viewer, home, model));
        if (haveF3d)
            theirs.push_back(timeF3d(f3d, home, model));
    }
    printRuns("QIV", ours);
    if (haveF3d)
        printRuns("f3d", theirs);
    const double b = best(ours);
    std::printf("start-up to the first frame with the model, 208012-triangle binary PLY, best of %d\n", runs);
    std::printf("  QIVViewer          %8.0f ms\n", b * 1000);
    if (!haveF3d) {
        std::printf("  f3d --output       not installed (scripts/install-deps --bench)\n");
        // With nothing to compare against, the exit code depends on the viewer alone.
        return b > 0 ? 0 : 1;
    }
    const double p = best(theirs);
    std::printf("  f3d --output       %8.0f ms\n", p * 1000);
    // Below 1 the viewer is faster: 0.90 s against 0.75 s prints 1.20. The target is only printed
    // and does not affect the exit code.
    if (b > 0 && p > 0)
        std::printf("  ratio              %8.2f   (target <= 1.2)\n", b / p);
    // Where the time of the last viewer start went, step by step.
    const std::string log = home + "/data/Mardoxa/QIV/viewer/viewer.log";
    std::printf("steps of the last viewer start (%s):\n", log.c_str());
    std::ifstream steps(log);
    for (std::string line; std::getline(steps, line);) {
        // Prints what follows the ten characters of "start-up: ", which also drops whatever the
        // logger put in front of them.
        const size_t at = line.find("start-up: ");
        if (at != std::string::npos)
            std::printf("  %s\n", line.c_str() + at + 10);
    }
    return b > 0 && p > 0 ? 0 : 1;
}
