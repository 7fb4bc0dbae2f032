// Export macro of libcloud_alignment. The library is built with hidden
// visibility; only declarations marked CLOUD_ALIGNMENT_API are exported.
#pragma once

#if defined(__GNUC__)
#define CLOUD_ALIGNMENT_API __attribute__((visibility("default")))
#else
#define CLOUD_ALIGNMENT_API
#endif
