// SPDX-License-Identifier: MIT
// With x in ascending order, |x_i - x_j| |y_i - y_j| for i before j is
// s_ij (x_j - x_i)(y_j - y_i), s_ij the sign of y_j - y_i. Expanded, the sum
// over all such pairs is, for each j,
//   x_j y_j (L1 - G1) - x_j (Ly - Gy) - y_j (Lx - Gx) + (Lxy - Gxy),
// where L (G) sums 1, x, y and x y over the earlier i whose y is below
// (above) y_j: four sums a Fenwick tree over the ranks of y gives in log n
// steps. The row sums of |x_i - x_j| come from prefix sums of the sorted x,
// those of |y_i - y_j| once from the sorted y, and the double centring is
//   (1/n^2) sum a_ij b_ij - (2/n^3) sum_i a_i. b_i. + a.. b.. / n^4.
// x and y are taken less their means first, which leaves every difference
// alone and keeps the expanded products from cancelling a large offset.
#include "dcov_sorted.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

namespace {

// Sums of 1, x, y and x y over the points inserted at each rank.
struct Moments {
  double count = 0;
  double x = 0;
  double y = 0;
  double xy = 0;

  void add(const Moments &other) {
    count += other.count;
    x += other.x;
    y += other.y;
    xy += other.xy;
  }
  void subtract(const Moments &other) {
    count -= other.count;
    x -= other.x;
    y -= other.y;
    xy -= other.xy;
  }
};

// A Fenwick tree of Moments over ranks 1 ... size.
class RankSums {
 public:
  explicit RankSums(std::size_t size) : nodes(size + 1) {}

  void clear() { std::fill(nodes.begin(), nodes.end(), Moments{}); }

  void insert(std::size_t rank, const Moments &point) {
    for (std::size_t node = rank; node < nodes.size(); node += node & (~node + 1)) {
      nodes[node].add(point);
    }
  }

  // The sums over ranks 1 ... rank.
  Moments up_to(std::size_t rank) const {
    Moments total;
    for (std::size_t node = rank; node > 0; node -= node & (~node + 1)) {
      total.add(nodes[node]);
    }
    return total;
  }

 private:
  std::vector<Moments> nodes;
};

// One point of a feature, ordered by x: its centred x and y, y's rank
// (equal y share one) and y's distance row sum.
struct Point {
  double x;
  double y;
  std::size_t y_rank;
  double y_row_sum;
};

// sum_j |v_i - v_j| for every i of the ascending values, into row_sums in
// the same order: v_r (2r - n) + total - 2 (sum of the values before r).
template <class Value>
void sorted_row_sums(const std::vector<Value> &sorted, double Value::*field,
                     std::vector<double> &row_sums) {
  const std::size_t n = sorted.size();
  double total = 0;
  for (const Value &value : sorted) {
    total += value.*field;
  }
  double before = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const double v = sorted[r].*field;
    row_sums[r] = v * (2.0 * static_cast<double>(r) - static_cast<double>(n)) + total - 2 * before;
    before += v;
  }
}

struct Response {
  double value;
  std::size_t index;
};

// A float's bits as an unsigned number that orders as the float's value
// (negative values' bits reversed, positive values' above them).
std::uint32_t ordered_bits(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits & 0x80000000U) != 0 ? ~bits : bits | 0x80000000U;
}

double feature_dcov2(const float *column, const std::vector<double> &y,
                     const std::vector<std::size_t> &y_rank, const std::vector<double> &y_row_sum,
                     double y_total, std::vector<std::uint64_t> &keys, std::vector<Point> &points,
                     std::vector<double> &x_row_sum, RankSums &ranks) {
  const std::size_t n = y.size();
  double mean = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(column[i])) {
      return std::nan("");
    }
    mean += static_cast<double>(column[i]);
  }
  mean /= static_cast<double>(n);
  // The order of x from one sort of 64-bit keys, the float's bits made to
  // order as its value above the row's index; the records follow it.
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = std::uint64_t{ordered_bits(column[i])} << 32 | i;
  }
  std::sort(keys.begin(), keys.end());
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t i = keys[r] & 0xffffffffU;
    points[r] = Point{static_cast<double>(column[i]) - mean, y[i], y_rank[i], y_row_sum[i]};
  }
  sorted_row_sums(points, &Point::x, x_row_sum);

  double x_total = 0;
  double row_products = 0;
  for (std::size_t r = 0; r < n; ++r) {
    x_total += x_row_sum[r];
    row_products += x_row_sum[r] * points[r].y_row_sum;
  }

  ranks.clear();
  Moments inserted;
  double cross = 0;  // sum over i before j of |x_i - x_j| |y_i - y_j|
  for (const Point &point : points) {
    const Moments below = ranks.up_to(point.y_rank - 1);
    Moments above = inserted;
    above.subtract(ranks.up_to(point.y_rank));
    cross += point.x * point.y * (below.count - above.count) - point.x * (below.y - above.y) -
             point.y * (below.x - above.x) + (below.xy - above.xy);
    const Moments moments{1, point.x, point.y, point.x * point.y};
    ranks.insert(point.y_rank, moments);
    inserted.add(moments);
  }
  const double size = static_cast<double>(n);
  return 2 * cross / (size * size) - 2 * row_products / (size * size * size) +
         x_total * y_total / (size * size * size * size);
}

}  // namespace

extern "C" int tolvek_dcov_sorted(int64_t n, int64_t p, const float *x, int64_t ldx,
                                  const double *y, double *dcov2) {
  if (n < 1 || n > INT32_MAX || p < 0 || (p > 0 && ldx < n)) {
    return -1;
  }
  const auto rows = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < rows; ++i) {
    if (!std::isfinite(y[i])) {
      return -1;
    }
  }
  try {
    double y_mean = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      y_mean += y[i];
    }
    y_mean /= static_cast<double>(n);
    std::vector<Response> sorted_y(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      sorted_y[i] = Response{y[i] - y_mean, i};
    }
    std::sort(sorted_y.begin(), sorted_y.end(),
              [](const Response &a, const Response &b) { return a.value < b.value; });
    std::vector<double> sorted_row_sum(rows);
    sorted_row_sums(sorted_y, &Response::value, sorted_row_sum);

    std::vector<double> centred_y(rows);
    std::vector<std::size_t> y_rank(rows);
    std::vector<double> y_row_sum(rows);
    std::size_t rank = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      if (r == 0 || sorted_y[r].value != sorted_y[r - 1].value) {
        ++rank;
      }
      const std::size_t i = sorted_y[r].index;
      centred_y[i] = sorted_y[r].value;
      y_rank[i] = rank;
      y_row_sum[i] = sorted_row_sum[r];
    }
    const double y_total = std::accumulate(y_row_sum.begin(), y_row_sum.end(), 0.0);

    std::vector<std::uint64_t> keys(rows);
    std::vector<Point> points(rows);
    std::vector<double> x_row_sum(rows);
    RankSums ranks(rank);
    for (int64_t k = 0; k < p; ++k) {
      dcov2[k] = feature_dcov2(x + k * ldx, centred_y, y_rank, y_row_sum, y_total, keys, points,
                               x_row_sum, ranks);
    }
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 0;
}
