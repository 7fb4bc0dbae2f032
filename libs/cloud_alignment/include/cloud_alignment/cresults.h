// Per-pair statistics of a registration: entry (row, column) describes the
// points of moving cloud `row` matched against the surface of cloud `column`.
//
// Threads: add_result may run for different entries at once (flags are bytes,
// one per entry); init and the getters must not run during a registration.
#pragma once

#include "cloud_alignment/export.h"

#include <vector>

namespace cloud_alignment {

class CLOUD_ALIGNMENT_API cresults {
  public:
    cresults();
    cresults(unsigned long rows, unsigned long cols);

    // Sizes the tables to rows x cols; every flag false; earlier counts and
    // means inside the new size stay, new entries are 0.
    void init(unsigned long rows, unsigned long cols);
    template <typename T> void init_vector(std::vector<std::vector<T>>& table, unsigned long rows, unsigned long cols);

    // Records a pair: flag, number of distances, mean absolute distance
    // (single precision; NaN for no distances). std::out_of_range outside the table.
    void add_result(unsigned long row, unsigned long col, std::vector<double> distances);
    unsigned long get_number_of_overlapping_points(unsigned long row, unsigned long col) const;
    double get_average_abs_signed_distance(unsigned long row, unsigned long col) const;

    // computed[row][col] != 0 where a result was recorded since the last init.
    std::vector<std::vector<unsigned char>> computed;
    std::vector<std::vector<unsigned long>> overlapping_points;
    std::vector<std::vector<float>> average_abs_signed_distances;

  private:
    void check(unsigned long row, unsigned long col) const;
};

} // namespace cloud_alignment
