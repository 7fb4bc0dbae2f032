/*
 * Keeps three tables of the same shape, indexed by row and column: a point count, a mean absolute
 * distance and a flag for entries that have a result. init gives the tables their size and has to
 * run before add_result, which fills one entry and sets its flag. Reading and writing single
 * entries both pass through check, so an index outside the tables throws.
 */
#include "cloud_alignment/cresults.h"

#include <cmath>
#include <stdexcept>

namespace cloud_alignment {

cresults::cresults() = default;

cresults::cresults(unsigned long rows, unsigned long cols) { init(rows, cols); }

template <typename T>
void cresults::init_vector(std::vector<std::vector<T>>& table, unsigned long rows, unsigned long cols) {
    table.resize(rows);
    for (auto& row : table)
        row.resize(cols);
}

// The template body is visible in this unit only, so each element type used elsewhere has to be
// instantiated here.
template CLOUD_ALIGNMENT_API void cresults::init_vector<unsigned long>(std::vector<std::vector<unsigned long>>&,
                                                                       unsigned long, unsigned long);
template CLOUD_ALIGNMENT_API void cresults::init_vector<float>(std::vector<std::vector<float>>&, unsigned long,
                                                               unsigned long);
template CLOUD_ALIGNMENT_API void cresults::init_vector<unsigned char>(std::vector<std::vector<unsigned char>>&,
                                                                       unsigned long, unsigned long);

// resize keeps entries that already exist, so a repeated init clears the flags but not the old
// counts and averages.
void cresults::init(unsigned long rows, unsigned long cols) {
    init_vector(overlapping_points, rows, cols);
    init_vector(average_abs_signed_distances, rows, cols);
    init_vector(computed, rows, cols);
    for (auto& row : computed)
        for (auto& flag : row)
            flag = 0;
}

// The row test comes before each use of table[row]; short-circuit evaluation keeps the indexing in
// range.
void cresults::check(unsigned long row, unsigned long col) const {
    if (row >= computed.size() || col >= computed[row].size() || row >= overlapping_points.size() ||
        col >= overlapping_points[row].size() || row >= average_abs_signed_distances.size() ||
        col >= average_abs_signed_distances[row].size())
        throw std::out_of_range("cresults: entry (" + std::to_string(row) + ", " + std::to_string(col) +
                                ") outside the table");
}

// Distances {-1, 3} store a count of 2 and an average of 2. An empty list stores a count of 0 and
// NaN (0/0).
void cresults::add_result(unsigned long row, unsigned long col, std::vector<double> distances) {
    check(row, col);
    double sum = 0.0;
    for (double d : distances)
        sum += std::fabs(d);
    computed[row][col] = 1;
    overlapping_points[row][col] = distances.size();
    average_abs_signed_distances[row][col] = static_cast<float>(sum / static_cast<double>(distances.size()));
}

unsigned long cresults::get_number_of_overlapping_points(unsigned long row, unsigned long col) const {
    check(row, col);
    return overlapping_points[row][col];
}

double cresults::get_average_abs_signed_distance(unsigned long row, unsigned long col) const {
    check(row, col);
    return average_abs_signed_distances[row][col];
}

} // namespace cloud_alignment
