// Exported circle helpers (the arithmetic is in circle_inline.h).
#include "nn_internal.h"
#include "circle_inline.h"

extern "C" {

int circle_build1(circle* c, nn::point* p1, nn::point* p2, nn::point* p3) {
    return nn_internal::build_circle(c, p1, p2, p3, false);
}

int circle_build2(circle* c, nn::point* p1, nn::point* p2, nn::point* p3) {
    return nn_internal::build_circle(c, p1, p2, p3, true);
}

int circle_contains(circle* c, nn::point* p) { return nn_internal::contains(c, p) ? 1 : 0; }

} // extern "C"
