// Small geometry values of the SDK: points, time intervals and rectangles.
// Errors: plain values; nothing here fails.
#pragma once

#include <cmath>
#include <limits>

#include "host/sdk/maxtypes.h"

/// The earliest and latest times the host knows.
inline constexpr TimeValue TIME_NegInfinity = std::numeric_limits<TimeValue>::min();
inline constexpr TimeValue TIME_PosInfinity = std::numeric_limits<TimeValue>::max();

/// A closed range of time; both ends at TIME_NegInfinity is the empty interval.
class Interval {
 public:
  constexpr Interval() = default;
  constexpr Interval(TimeValue start, TimeValue end) : start_(start), end_(end) {}
  constexpr TimeValue Start() const { return start_; }
  constexpr TimeValue End() const { return end_; }
  constexpr void Set(TimeValue start, TimeValue end) {
    start_ = start;
    end_ = end;
  }
  /// True unless the interval is the empty one.
  constexpr bool Empty() const { return start_ == TIME_NegInfinity && end_ == TIME_NegInfinity; }

 private:
  TimeValue start_ = TIME_NegInfinity;
  TimeValue end_ = TIME_NegInfinity;
};

/// The empty interval and the interval of all time.
inline constexpr Interval NEVER{TIME_NegInfinity, TIME_NegInfinity};
inline constexpr Interval FOREVER{TIME_NegInfinity, TIME_PosInfinity};

/// A point or direction in world space.
struct Point3 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;

  constexpr Point3() = default;
  constexpr Point3(float px, float py, float pz) : x(px), y(py), z(pz) {}
  constexpr Point3 operator+(const Point3& o) const { return {x + o.x, y + o.y, z + o.z}; }
  constexpr Point3 operator-(const Point3& o) const { return {x - o.x, y - o.y, z - o.z}; }
  constexpr Point3 operator-() const { return {-x, -y, -z}; }
  constexpr Point3 operator*(float s) const { return {x * s, y * s, z * s}; }
  constexpr bool operator==(const Point3&) const = default;
  /// The Euclidean length.
  float Length() const { return std::sqrt(x * x + y * y + z * z); }
  /// The same direction with length 1; the zero vector stays zero.
  Point3 Normalize() const {
    const float length = Length();
    return length > 0.0f ? *this * (1.0f / length) : *this;
  }
};

/// The dot and cross products.
constexpr float DotProd(const Point3& a, const Point3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
constexpr Point3 CrossProd(const Point3& a, const Point3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

/// A pixel rectangle: left and top inclusive, right and bottom exclusive.
struct Box2 {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  constexpr Box2() = default;
  constexpr Box2(int l, int t, int r, int b) : left(l), top(t), right(r), bottom(b) {}
  constexpr int w() const { return right - left; }
  constexpr int h() const { return bottom - top; }
  constexpr bool operator==(const Box2&) const = default;
};
