#pragma once

// Marks the symbols of libqivdevs that the scanning program may use; the library
// is built with hidden visibility, so everything else stays internal.
#define QIVDEVS_API __attribute__((visibility("default")))
