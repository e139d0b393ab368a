// Quaternion rotations: construction from angle/axis and from two directions, conversion to
// and from rotation matrices (Shepperd's method, which picks the largest of w, x, y, z to
// divide by, so it stays accurate for every angle), slerp and vector rotation.

#include <kiv/Quat>
#include <kiv/Matrixd>
#include <kiv/Matrixf>
#include <kiv/Notify>

#include <cmath>

namespace kiv {

namespace {

// Directions closer than this (cosine of their angle within this of +-1) count as parallel.
const double kParallelEpsilon = 1e-12;

// Extracts the rotation of a row-vector matrix's upper 3x3 after removing each row's scale.
template<class M>
void setFromMatrix(Quat& q, const M& matrix)
{
    double m[3][3];
    for (int r = 0; r < 3; ++r)
    {
        double len = std::sqrt((double)matrix(r, 0) * matrix(r, 0) + (double)matrix(r, 1) * matrix(r, 1) +
                               (double)matrix(r, 2) * matrix(r, 2));
        double inv = len > 0.0 ? 1.0 / len : 0.0;
        for (int c = 0; c < 3; ++c) m[r][c] = matrix(r, c) * inv;
    }

    // For row vectors: m01 - m10 = 4zw, m12 - m21 = 4xw, m20 - m02 = 4yw and the sums of the
    // mirrored off-diagonal pairs are 4xy, 4yz, 4xz.
    double trace = m[0][0] + m[1][1] + m[2][2];
    double x, y, z, w;
    if (trace > 0.0)
    {
        double s = std::sqrt(trace + 1.0) * 2.0; // 4w
        w = 0.25 * s;
        x = (m[1][2] - m[2][1]) / s;
        y = (m[2][0] - m[0][2]) / s;
        z = (m[0][1] - m[1][0]) / s;
    }
    else if (m[0][0] >= m[1][1] && m[0][0] >= m[2][2])
    {
        double s = std::sqrt(1.0 + m[0][0] - m[1][1] - m[2][2]) * 2.0; // 4x
        x = 0.25 * s;
        w = (m[1][2] - m[2][1]) / s;
        y = (m[0][1] + m[1][0]) / s;
        z = (m[0][2] + m[2][0]) / s;
    }
    else if (m[1][1] >= m[2][2])
    {
        double s = std::sqrt(1.0 + m[1][1] - m[0][0] - m[2][2]) * 2.0; // 4y
        y = 0.25 * s;
        w = (m[2][0] - m[0][2]) / s;
        x = (m[0][1] + m[1][0]) / s;
        z = (m[1][2] + m[2][1]) / s;
    }
    else
    {
        double s = std::sqrt(1.0 + m[2][2] - m[0][0] - m[1][1]) * 2.0; // 4z
        z = 0.25 * s;
        w = (m[0][1] - m[1][0]) / s;
        x = (m[0][2] + m[2][0]) / s;
        y = (m[1][2] + m[2][1]) / s;
    }
    if (std::isnan(x + y + z + w))
    {
        notify(WARN) << "Quat::set(matrix): the matrix holds no rotation (zero or NaN rows); "
                        "quaternion set to identity." << std::endl;
        q.set(0.0, 0.0, 0.0, 1.0);
        return;
    }
    // Keep w non-negative: the same rotation, a canonical representative.
    if (w < 0.0) { x = -x; y = -y; z = -z; w = -w; }
    q.set(x, y, z, w);
}

}

void Quat::set(const Matrixf& matrix) { setFromMatrix(*this, matrix); }
void Quat::set(const Matrixd& matrix) { setFromMatrix(*this, matrix); }

void Quat::get(Matrixf& matrix) const { matrix.makeRotate(*this); }
void Quat::get(Matrixd& matrix) const { matrix.makeRotate(*this); }

Quat::value_type Quat::length() const
{
    return std::sqrt(length2());
}

Quat Quat::inverse() const
{
    value_type l2 = length2();
    if (!(l2 > 0.0))
    {
        notify(WARN) << "Quat::inverse(): zero quaternion has no inverse; identity returned." << std::endl;
        return Quat();
    }
    return conj() / l2;
}

void Quat::makeRotate(value_type angle, value_type x, value_type y, value_type z)
{
    value_type len = std::sqrt(x * x + y * y + z * z);
    if (!(len > 0.0) || std::isnan(angle))
    {
        if (angle != 0.0)
            notify(WARN) << "Quat::makeRotate(): rotation by " << angle << " about the zero or invalid axis ("
                         << x << ", " << y << ", " << z << "); identity used." << std::endl;
        set(0.0, 0.0, 0.0, 1.0);
        return;
    }
    value_type inv = 1.0 / len;
    value_type sinHalf = std::sin(0.5 * angle);
    value_type cosHalf = std::cos(0.5 * angle);
    set(x * sinHalf * inv, y * sinHalf * inv, z * sinHalf * inv, cosHalf);
}

void Quat::makeRotate(value_type angle, const Vec3f& vec)
{
    makeRotate(angle, vec.x(), vec.y(), vec.z());
}

void Quat::makeRotate(value_type angle, const Vec3d& vec)
{
    makeRotate(angle, vec.x(), vec.y(), vec.z());
}

void Quat::makeRotate(value_type angle1, const Vec3f& axis1, value_type angle2, const Vec3f& axis2,
                      value_type angle3, const Vec3f& axis3)
{
    makeRotate(angle1, Vec3d(axis1), angle2, Vec3d(axis2), angle3, Vec3d(axis3));
}

void Quat::makeRotate(value_type angle1, const Vec3d& axis1, value_type angle2, const Vec3d& axis2,
                      value_type angle3, const Vec3d& axis3)
{
    Quat q1(angle1, axis1), q2(angle2, axis2), q3(angle3, axis3);
    // Rotations apply left to right: axis1 first.
    *this = q1 * q2 * q3;
}

void Quat::makeRotate(const Vec3f& from, const Vec3f& to)
{
    makeRotate(Vec3d(from), Vec3d(to));
}

void Quat::makeRotate(const Vec3d& from, const Vec3d& to)
{
    Vec3d f(from), t(to);
    double lf = f.normalize();
    double lt = t.normalize();
    if (!(lf > 0.0) || !(lt > 0.0))
    {
        notify(WARN) << "Quat::makeRotate(): cannot turn direction (" << from << ") into (" << to
                     << "): zero or invalid vector; identity used." << std::endl;
        set(0.0, 0.0, 0.0, 1.0);
        return;
    }

    double d = f * t;
    if (d >= 1.0 - kParallelEpsilon)
    {
        set(0.0, 0.0, 0.0, 1.0);
        return;
    }
    if (d <= -1.0 + kParallelEpsilon)
    {
        // Half turn about any axis perpendicular to 'from': cross it with the coordinate axis
        // it is least aligned with.
        Vec3d axis;
        double ax = std::fabs(f.x()), ay = std::fabs(f.y()), az = std::fabs(f.z());
        if (ax <= ay && ax <= az) axis = f ^ Vec3d(1.0, 0.0, 0.0);
        else if (ay <= az) axis = f ^ Vec3d(0.0, 1.0, 0.0);
        else axis = f ^ Vec3d(0.0, 0.0, 1.0);
        axis.normalize();
        set(axis.x(), axis.y(), axis.z(), 0.0);
        return;
    }

    // The quaternion (f ^ t, 1 + f.t) normalised rotates by the angle between f and t about
    // their common normal (the half-angle identity avoids acos and sin).
    Vec3d c = f ^ t;
    Quat q(c.x(), c.y(), c.z(), 1.0 + d);
    q /= q.length();
    *this = q;
}

void Quat::getRotate(value_type& angle, value_type& x, value_type& y, value_type& z) const
{
    value_type sinHalf = std::sqrt(_v[0] * _v[0] + _v[1] * _v[1] + _v[2] * _v[2]);
    if (!(sinHalf > 0.0))
    {
        angle = 0.0;
        x = 0.0;
        y = 0.0;
        z = 1.0;
        return;
    }
    angle = 2.0 * std::atan2(sinHalf, _v[3]);
    x = _v[0] / sinHalf;
    y = _v[1] / sinHalf;
    z = _v[2] / sinHalf;
}

void Quat::getRotate(value_type& angle, Vec3f& vec) const
{
    value_type x, y, z;
    getRotate(angle, x, y, z);
    vec.set((float)x, (float)y, (float)z);
}

void Quat::getRotate(value_type& angle, Vec3d& vec) const
{
    value_type x, y, z;
    getRotate(angle, x, y, z);
    vec.set(x, y, z);
}

void Quat::slerp(value_type t, const Quat& from, const Quat& to)
{
    const double epsilon = 1e-8;
    double cosomega = from.asVec4() * to.asVec4();
    Quat target(to);
    // q and -q are the same rotation; take the one on the shorter arc.
    if (cosomega < 0.0)
    {
        cosomega = -cosomega;
        target = -to;
    }

    double scaleFrom, scaleTo;
    if (1.0 - cosomega > epsilon)
    {
        double omega = std::acos(cosomega);
        double sinomega = std::sin(omega);
        scaleFrom = std::sin((1.0 - t) * omega) / sinomega;
        scaleTo = std::sin(t * omega) / sinomega;
    }
    else
    {
        // Nearly the same rotation: linear interpolation is exact enough and avoids 0/0.
        scaleFrom = 1.0 - t;
        scaleTo = t;
    }
    *this = from * scaleFrom + target * scaleTo;
}

Vec3d Quat::operator * (const Vec3d& v) const
{
    // v' = v + 2w (q x v) + 2 q x (q x v), the expanded form of q v q*.
    Vec3d qv(_v[0], _v[1], _v[2]);
    Vec3d uv = qv ^ v;
    Vec3d uuv = qv ^ uv;
    uv *= (2.0 * _v[3]);
    uuv *= 2.0;
    return v + uv + uuv;
}

Vec3f Quat::operator * (const Vec3f& v) const
{
    return Vec3f(*this * Vec3d(v));
}

}
