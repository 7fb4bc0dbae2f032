#pragma once

#include <CL/opencl.hpp>

#include <string>
#include <vector>

// Chooses the OpenCL device for the bake. Benchmark mode (true) runs a fixed
// test kernel on every usable device of every platform, selects the fastest and
// stores its identity ("gpu_platform_id", "gpu_platform_name", "gpu_device_id",
// "gpu_device_name") in commonconfig.ini; read mode (false) selects the stored
// device again after checking that it still exists under the same names.
// Usable devices are the GPUs; processor devices join them only when
// commonconfig.ini sets "gpu_allow_cpu" to true. All the work happens in the
// constructor; every message is a line on standard output. One thread at a time.
class gpu_helper_base
{
public:
    explicit gpu_helper_base(bool _do_performance_test);
    virtual ~gpu_helper_base();
    gpu_helper_base(const gpu_helper_base&) = delete;
    gpu_helper_base& operator=(const gpu_helper_base&) = delete;

    virtual bool has_gpu() const { return m_has_gpu; }
    // OpenCL C source of the test kernel "simple_func".
    virtual std::string get_kernel_code();
    // Builds the test program in a new context on the selected device.
    virtual bool build_kernel();
    // Score of the selected device: 1 / processor seconds of a 28 MB round trip
    // and 7,000,000 work items; -1 when any OpenCL call fails.
    virtual float get_performance();
    virtual bool find_best_device();
    virtual bool read_best_device();
    virtual bool write_best_device(int platform_id, const std::string& platform_name, int device_id,
                                   const std::string& device_name);

    // "<CL_DEVICE_NAME> (<CL_DEVICE_VERSION>)", or "unknown device" with no device.
    virtual std::string get_device_readable_name() const;
    // CL_DEVICE_MAX_WORK_GROUP_SIZE of the selected device; 1 without one or on failure.
    int maxWorkGroupSize() const;
    // A new handle (with its own reference) on the selected device; null when
    // none is selected. Independent of has_gpu().
    cl::Device device() const { return m_device; }

    // Read-write buffers filled with a blocking write; a null buffer on failure.
    static cl::Buffer create_int_array_buffer(cl::Context& context, cl::CommandQueue& queue, const int* data,
                                              int count);
    static cl::Buffer create_float_array_buffer(cl::Context& context, cl::CommandQueue& queue, const float* data,
                                                int count);
    static cl::Buffer create_float_var_buffer(cl::Context& context, cl::CommandQueue& queue, float value);

    static constexpr int BenchmarkItems = 7000000;

protected:
    // The runtime's platform and device lists, as the scan and the re-selection
    // see them. Tests substitute a fake list.
    // Platform names in the runtime's order; false when the query fails.
    virtual bool query_platforms(std::vector<std::string>& names);
    // Number of usable devices of a platform (0 when the query fails).
    virtual int query_devices(int platform);
    // Makes device `device` of platform `platform` the selected device (null when out of range).
    virtual void select_device(int platform, int device);

    cl::Device m_device;
    cl::Program::Sources m_sources;
    cl::Program m_program;
    cl::Context m_context;
    bool m_has_gpu = false;
    bool _do_performance_test;

private:
    cl_device_type usableDeviceTypes() const;

    std::vector<cl::Platform> m_platforms;
    std::vector<cl::Device> m_platformDevices;
    int m_devicesOfPlatform = -1;
};
