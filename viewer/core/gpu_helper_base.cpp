/*
 * Picks an OpenCL device by timing a small kernel on each usable one, or takes back the choice
 * kept in the settings file. The constructor runs one of the two paths. The scan selects and
 * scores device after device, then selects the winner again and stores its indices and names; the
 * other path accepts the stored indices only if the names found there still match. Both work on
 * shared state: the platform list, the device list of one platform at a time, and the selected
 * device. The platform list has to be filled before devices can be queried or selected.
 */
#include "core/gpu_helper_base.h"
#include "core/SettingsFile.h"

#include <QSettings>
#include <QString>

#include <cstdint>
#include <ctime>
#include <iostream>

#include "core/CommonConfig.h"
#include "core/GraphicCard.h"

namespace {

// write_best_device stores these four keys and read_best_device requires all of them, so renaming
// one makes an already stored choice unreadable.
const char* const kPlatformId = "gpu_platform_id";
const char* const kPlatformName = "gpu_platform_name";
const char* const kDeviceId = "gpu_device_id";
const char* const kDeviceName = "gpu_device_name";

// Names compare as the same text they are stored as, up to a first NUL.
QString nameText(const std::string& s)
{
    const std::size_t end = s.find('\0');
    return QString::fromStdString(end == std::string::npos ? s : s.substr(0, end));
}

QString nameText(QString s)
{
    // Stored and reported names are cut the same way; otherwise a name with a trailing NUL would
    // differ from the same name without it.
    const int end = s.indexOf(QChar(0));
    if (end >= 0)
        s.truncate(end);
    return s;
}

// Returns true on an error, so that get_performance can test and leave in one step after each
// OpenCL call.
bool failed(cl_int status, const char* what)
{
    if (status == CL_SUCCESS)
        return false;
    std::cout << "  benchmark " << what << " error code: " << status << std::endl;
    return true;
}

} // namespace

gpu_helper_base::gpu_helper_base(bool do_performance_test)
    : _do_performance_test(do_performance_test)
{
    // Virtual calls made from a constructor reach this class's own versions, not the overrides of
    // a subclass. An exception ends the choice but not the construction; has_gpu() tells whether a
    // device was accepted.
    try {
        std::cout << "################## OpenCL inititialization (gpu_helper_base init) ################### "
                  << std::endl;
        std::cout << "_do_performance_test: " << (_do_performance_test ? 1 : 0) << std::endl;
        if (_do_performance_test) {
            if (!find_best_device())
                std::cout << "find_best_device: FAILED" << std::endl;
        } else {
            if (!read_best_device())
                std::cout << "read_best_device: FAILED" << std::endl;
        }
        std::cout << "Using device: " << get_device_readable_name() << std::endl;
        std::cout << "################## gpu_helper_base init done ################### " << std::endl;
    } catch (...) {
        std::cout << "gpu_helper_base init error caught" << std::endl;
    }
}

gpu_helper_base::~gpu_helper_base()
{
    // Assigning an empty wrapper releases this object's reference. Handles given out by device()
    // hold references of their own and stay valid.
    m_context = cl::Context();
    m_program = cl::Program();
    m_sources.clear();
    m_device = cl::Device();
}

cl_device_type gpu_helper_base::usableDeviceTypes() const
{
    // Processor devices stand in for a GPU only when the settings allow it.
    return CCommonConfig::allowCpuOpenClDevices() ? (CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_CPU) : CL_DEVICE_TYPE_GPU;
}

std::string gpu_helper_base::get_kernel_code()
{
    // The function name must match the one get_performance passes to cl::Kernel, and the single
    // pointer is its argument 0. Each work item touches only its own element, so their order does
    // not matter. Both roots stay real: the test data is never negative, and the cosine of a sine
    // is at least 0.54.
    return "__kernel void simple_func(__global float* A)\n"
           "{\n"
           "    const size_t i = get_global_id(0);\n"
           "    const float v = A[i];\n"
           "    A[i] = sin(cos(sqrt(v / 2.0f))) * sqrt(cos(sin(2.0f * v)));\n"
           "}\n";
}

std::string gpu_helper_base::get_device_readable_name() const
{
    if (!m_device())
        return "unknown device";
    std::string name, version;
    if (m_device.getInfo(CL_DEVICE_NAME, &name) != CL_SUCCESS)
        name.clear();
    if (m_device.getInfo(CL_DEVICE_VERSION, &version) != CL_SUCCESS)
        version.clear();
    // read_best_device compares this whole text with the stored one. A changed version string, for
    // instance after a driver update, therefore makes the stored choice fail, as would a change of
    // the format here.
    return nameText(name).toStdString() + " (" + nameText(version).toStdString() + ")";
}

int gpu_helper_base::maxWorkGroupSize() const
{
    if (!m_device())
        return 1;
    size_t size = 0;
    const cl_int status = m_device.getInfo(CL_DEVICE_MAX_WORK_GROUP_SIZE, &size);
    if (status != CL_SUCCESS) {
        std::cout << "gpu_helper_base::maxWorkGroupSize fail to get CL_DEVICE_MAX_WORK_GROUP_SIZE: " << status
                  << std::endl;
        return 1;
    }
    return static_cast<int>(size);
}

bool gpu_helper_base::query_platforms(std::vector<std::string>& names)
{
    // The device list belongs to the old platform list, so both go together; -1 makes the next
    // select_device query the devices again.
    names.clear();
    m_platforms.clear();
    m_platformDevices.clear();
    m_devicesOfPlatform = -1;
    if (cl::Platform::get(&m_platforms) != CL_SUCCESS) {
        m_platforms.clear();
        return false;
    }
    for (const cl::Platform& platform : m_platforms) {
        std::string name;
        if (platform.getInfo(CL_PLATFORM_NAME, &name) != CL_SUCCESS)
            name.clear();
        // A platform whose name cannot be read still gets an entry, which keeps names[i] in step
        // with m_platforms[i]. That index is what gets stored as the platform id.
        names.push_back(name);
    }
    return true;
}

int gpu_helper_base::query_devices(int platform)
{
    m_platformDevices.clear();
    // Recorded before the range check and the query, so a failed attempt also counts as loaded:
    // select_device then finds an empty list instead of asking again.
    m_devicesOfPlatform = platform;
    if (platform < 0 || platform >= int(m_platforms.size()))
        return 0;
    if (m_platforms[size_t(platform)].getDevices(usableDeviceTypes(), &m_platformDevices) != CL_SUCCESS)
        m_platformDevices.clear();
    return int(m_platformDevices.size());
}

void gpu_helper_base::select_device(int platform, int device)
{
    // Queries only when the loaded list belongs to another platform. During the scan the list
    // therefore stays the same while its devices are tried in turn.
    if (platform != m_devicesOfPlatform)
        query_devices(platform);
    if (device >= 0 && device < int(m_platformDevices.size()))
        m_device = m_platformDevices[size_t(device)];
    else
        m_device = cl::Device();
}

bool gpu_helper_base::build_kernel()
{
    const std::string code = get_kernel_code();

    cl_int status = CL_SUCCESS;
    cl::Context context(m_device, nullptr, nullptr, nullptr, &status);
    if (status != CL_SUCCESS) {
        std::cout << " cl::Context error code: " << status << std::endl;
        return false;
    }

    // Context and program stay in locals until the build has succeeded, while m_sources is
    // replaced at once. After a failure m_context and m_program still hold the previous successful
    // build, so callers must go by the return value.
    m_sources = cl::Program::Sources{code};
    cl_int createStatus = CL_SUCCESS;
    cl::Program program(context, m_sources, &createStatus);
    // A program that could not be created is not built; its creation error takes the place of the
    // build status.
    const cl_int buildStatus =
        createStatus == CL_SUCCESS ? program.build(std::vector<cl::Device>{m_device}, nullptr) : createStatus;
    if (createStatus != CL_SUCCESS || buildStatus != CL_SUCCESS) {
        std::string log;
        // Only an existing program has a build log to ask for.
        if (program() && program.getBuildInfo(m_device, CL_PROGRAM_BUILD_LOG, &log) != CL_SUCCESS)
            log.clear();
        std::cout << " programm init: " << createStatus << "; build ret: " << buildStatus << std::endl;
        std::cout << " Error building: " << log << std::endl;
        return false;
    }
    m_context = context;
    m_program = program;
    return true;
}

float gpu_helper_base::get_performance()
{
    // The same data for every device: the minimal standard generator from seed 1.
    std::vector<float> data(BenchmarkItems);
    std::uint64_t x = 1;
    for (float& value : data) {
        // The modulus is prime, so x never becomes 0 and stays within 1 to 2147483646; the product
        // stays below 2^47 and fits 64 bits. The first x is 48271, which gives about 0.0045, and
        // the values spread from 0 to 200.
        x = (x * 48271u) % 2147483647u;
        value = static_cast<float>(double(x - 1) * (200.0 / 2147483648.0));
    }

    // Building the program and creating the queue come before the clock starts, so compile time
    // does not count in the score.
    if (!build_kernel())
        return -1.0f;

    cl_int status = CL_SUCCESS;
    cl::CommandQueue queue(m_context, m_device, 0, &status);
    if (failed(status, "cl::CommandQueue"))
        return -1.0f;

    const size_t bytes = sizeof(float) * size_t(BenchmarkItems);
    // std::clock counts the processor time of this process, not elapsed time. The measured span
    // covers buffer and kernel creation, both transfers and the run.
    const std::clock_t start = std::clock();

    cl::Buffer buffer(m_context, CL_MEM_READ_WRITE, bytes, nullptr, &status);
    if (failed(status, "cl::Buffer"))
        return -1.0f;
    if (failed(queue.enqueueWriteBuffer(buffer, CL_TRUE, 0, bytes, data.data()), "enqueueWriteBuffer"))
        return -1.0f;
    cl::Kernel kernel(m_program, "simple_func", &status);
    if (failed(status, "cl::Kernel"))
        return -1.0f;
    if (failed(kernel.setArg(0, buffer), "setArg"))
        return -1.0f;
    if (failed(queue.enqueueNDRangeKernel(kernel, cl::NullRange, cl::NDRange(size_t(BenchmarkItems)), cl::NullRange),
               "enqueueNDRangeKernel"))
        return -1.0f;
    // Waits for the kernel to end; the read after it blocks as well, so all the work is done when
    // the clock is read again.
    if (failed(queue.finish(), "finish"))
        return -1.0f;
    std::vector<float> result(BenchmarkItems);
    if (failed(queue.enqueueReadBuffer(buffer, CL_TRUE, 0, bytes, result.data()), "enqueueReadBuffer"))
        return -1.0f;

    const std::clock_t end = std::clock();
    if (start == std::clock_t(-1) || end == std::clock_t(-1))
        return -1.0f;
    // With clock ticks of a microsecond, 250000 ticks are 0.25 seconds and score 4: less time
    // gives a higher score.
    return 1.0f / ((float(end) - float(start)) / 1000000.0f);
}

bool gpu_helper_base::find_best_device()
{
    if (!check_OpenCL_library()) {
        std::cout << "check_OpenCL_library() error:  opencl library not found" << std::endl;
        return false;
    }
    std::cout << "check_OpenCL_library() report:  opencl library is found" << std::endl;

    std::vector<std::string> platforms;
    if (!query_platforms(platforms) || platforms.empty()) {
        std::cout << "no platforms found. Check OpenCL installation!" << std::endl;
        return false;
    }
    std::cout << "nr of platforms: " << platforms.size() << std::endl;

    float bestScore = -1.0f;
    int bestPlatform = -1;
    int bestDevice = -1;
    std::string bestPlatformName;
    std::string bestDeviceName;
    for (int p = 0; p < int(platforms.size()); ++p) {
        // Loads this platform's list, so that the indices d below refer to it.
        const int count = query_devices(p);
        std::cout << "platform: " << platforms[size_t(p)] << ", nr of devices: " << count << std::endl;
        if (count == 0)
            std::cout << "    no devices found for this platform" << std::endl;
        for (int d = 0; d < count; ++d) {
            select_device(p, d);
            const float score = get_performance();
            const std::string name = get_device_readable_name();
            std::cout << "  has device: " << name << ", performance: " << score << std::endl;
            // Strict: of equal scores the first wins; 0, failures (-1) and NaN never do.
            if (score > bestScore && score > 0.0f) {
                bestScore = score;
                bestPlatform = p;
                bestDevice = d;
                // The names are kept along with the indices because read_best_device checks both.
                bestPlatformName = platforms[size_t(p)];
                bestDeviceName = name;
            }
        }
    }

    if (bestDevice == -1) {
        std::cout << " No devices found. Check OpenCL installation!" << std::endl;
        return false;
    }
    // The scan leaves the last device tried selected, so the winner has to be selected again; its
    // platform's list is reloaded if another one is in place.
    select_device(bestPlatform, bestDevice);
    // Set before the write: the device counts as found for this run even if its identity cannot be
    // stored, and only the return value tells of that.
    m_has_gpu = true;
    return write_best_device(bestPlatform, bestPlatformName, bestDevice, bestDeviceName);
}

bool gpu_helper_base::read_best_device()
{
    // Cleared first and set only after the last check, so each early return leaves it false.
    m_has_gpu = false;
    const QString path = CCommonConfig::commonConfigPath();
    QSettings settings(path, QSettings::IniFormat);
    if (!qiv::settingsDecode(settings))
        return false;
    for (const char* key : {kPlatformId, kPlatformName, kDeviceId, kDeviceName}) {
        if (!settings.contains(QLatin1String(key))) {
            std::cout << path.toStdString() << ", " << key << " not available" << std::endl;
            return false;
        }
    }
    // Text that is not a number reads as index 0; the name checks below then decide whether that
    // entry is the stored one.
    const int platformId = settings.value(QLatin1String(kPlatformId)).toInt();
    const QString platformName = settings.value(QLatin1String(kPlatformName)).toString();
    const int deviceId = settings.value(QLatin1String(kDeviceId)).toInt();
    const QString deviceName = settings.value(QLatin1String(kDeviceName)).toString();

    if (!check_OpenCL_library()) {
        std::cout << "check_OpenCL_library() error:  opencl library not found" << std::endl;
        return false;
    }

    std::vector<std::string> platforms;
    // With an empty list each index is out of range, so a failed query ends in the index check
    // below.
    if (!query_platforms(platforms))
        platforms.clear();
    if (platformId < 0 || platformId >= int(platforms.size())) {
        std::cout << "wrong platform index" << std::endl;
        return false;
    }
    // An index alone could point to another platform after drivers are added or removed, so the
    // name has to agree too.
    const QString actualPlatform = nameText(platforms[size_t(platformId)]);
    if (actualPlatform != nameText(platformName)) {
        std::cout << "wrong platform name" << std::endl;
        std::cout << "apn: " << actualPlatform.toStdString() << std::endl;
        std::cout << "epn: " << platformName.toStdString() << std::endl;
        return false;
    }

    const int count = query_devices(platformId);
    if (deviceId < 0 || deviceId >= count) {
        std::cout << "wrong device index" << std::endl;
        return false;
    }
    // The readable name comes from the selected device, so selection precedes the comparison. On a
    // mismatch the device stays selected while m_has_gpu is false.
    select_device(platformId, deviceId);
    const QString actualDevice = nameText(get_device_readable_name());
    if (actualDevice != nameText(deviceName)) {
        std::cout << "wrong device_name name" << std::endl;
        std::cout << "adn: " << actualDevice.toStdString() << std::endl;
        std::cout << "edn: " << deviceName.toStdString() << std::endl;
        return false;
    }
    m_has_gpu = true;
    return true;
}

bool gpu_helper_base::write_best_device(int platform_id, const std::string& platform_name, int device_id,
                                        const std::string& device_name)
{
    QSettings settings(CCommonConfig::commonConfigPath(), QSettings::IniFormat);
    // Returning before the first setValue leaves the stored keys untouched.
    if (!qiv::settingsDecode(settings))
        return false;
    settings.setValue(QLatin1String(kPlatformId), platform_id);
    settings.setValue(QLatin1String(kPlatformName), QString::fromStdString(platform_name));
    settings.setValue(QLatin1String(kDeviceId), device_id);
    settings.setValue(QLatin1String(kDeviceName), QString::fromStdString(device_name));
    // QSettings writes pending values to the file when it is destroyed on leaving this function.
    return true;
}

namespace {

template <typename T>
cl::Buffer filledBuffer(cl::Context& context, cl::CommandQueue& queue, const T* data, int count)
{
    // Nothing to copy gives a null buffer without a call to OpenCL, which rejects buffers of size
    // zero.
    if (count <= 0 || !data)
        return cl::Buffer();
    const size_t bytes = sizeof(T) * size_t(count);
    cl_int status = CL_SUCCESS;
    cl::Buffer buffer(context, CL_MEM_READ_WRITE, bytes, nullptr, &status);
    if (status != CL_SUCCESS)
        return cl::Buffer();
    // The blocking write has finished with data on return, so the caller may free or change it
    // afterwards.
    if (queue.enqueueWriteBuffer(buffer, CL_TRUE, 0, bytes, data) != CL_SUCCESS)
        return cl::Buffer();
    return buffer;
}

} // namespace

cl::Buffer gpu_helper_base::create_int_array_buffer(cl::Context& context, cl::CommandQueue& queue, const int* data,
                                                    int count)
{
    return filledBuffer(context, queue, data, count);
}

cl::Buffer gpu_helper_base::create_float_array_buffer(cl::Context& context, cl::CommandQueue& queue,
                                                      const float* data, int count)
{
    return filledBuffer(context, queue, data, count);
}

cl::Buffer gpu_helper_base::create_float_var_buffer(cl::Context& context, cl::CommandQueue& queue, float value)
{
    // Passing the address of a parameter works because filledBuffer does not return before the
    // value has been copied.
    return filledBuffer(context, queue, &value, 1);
}
