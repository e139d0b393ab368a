// The members of MatrixTemplate that are not inline, and the constructors, assignments and
// output of the matrix class being built. The including file defines MATRIX (Matrixf or
// Matrixd) and OTHER_MATRIX (the other precision), includes both headers first, and
// instantiates MatrixTemplate for MATRIX.
//
// All matrices are in the row-vector convention: points are row vectors on the left
// (v * M), translation lives in row 3, and M1 * M2 applies M1 first. Projection builders
// therefore write the transpose of the OpenGL column-form matrices.

#include <kiv/Notify>
#include <kiv/Quat>

#include <cmath>
#include <limits>

namespace kiv {

namespace {

// Gauss-Jordan needs a threshold below which a (row-scaled) pivot counts as zero: the
// pivot is compared with the largest magnitude its row had before elimination, so uniformly
// scaled matrices (a 1e-8 scale, say) are still invertible.
const double kSingularRatio = 1e-14;

}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::set(const OM& rhs)
{
    set(rhs.ptr());
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::set(value_type a00, value_type a01, value_type a02, value_type a03,
                                       value_type a10, value_type a11, value_type a12, value_type a13,
                                       value_type a20, value_type a21, value_type a22, value_type a23,
                                       value_type a30, value_type a31, value_type a32, value_type a33)
{
    _mat[0][0] = a00; _mat[0][1] = a01; _mat[0][2] = a02; _mat[0][3] = a03;
    _mat[1][0] = a10; _mat[1][1] = a11; _mat[1][2] = a12; _mat[1][3] = a13;
    _mat[2][0] = a20; _mat[2][1] = a21; _mat[2][2] = a22; _mat[2][3] = a23;
    _mat[3][0] = a30; _mat[3][1] = a31; _mat[3][2] = a32; _mat[3][3] = a33;
}

template<class M, class T, class OM, class OT>
int MatrixTemplate<M, T, OM, OT>::compare(const M& m) const
{
    const value_type* lhs = ptr();
    const value_type* rhs = m.ptr();
    for (int i = 0; i < 16; ++i)
    {
        if (lhs[i] < rhs[i]) return -1;
        if (rhs[i] < lhs[i]) return 1;
        // NaN compares neither less nor greater; treat it as different from everything so
        // that a NaN matrix never equals another one.
        if (lhs[i] != rhs[i]) return (std::isnan(lhs[i]) && !std::isnan(rhs[i])) ? 1 : -1;
    }
    return 0;
}

template<class M, class T, class OM, class OT>
bool MatrixTemplate<M, T, OM, OT>::isNaN() const
{
    const value_type* p = ptr();
    for (int i = 0; i < 16; ++i)
        if (std::isnan(p[i])) return true;
    return false;
}

template<class M, class T, class OM, class OT>
bool MatrixTemplate<M, T, OM, OT>::isIdentity() const
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (_mat[r][c] != (r == c ? (value_type)1 : (value_type)0)) return false;
    return true;
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeIdentity()
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            _mat[r][c] = (r == c) ? (value_type)1 : (value_type)0;
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeScale(const Vec3f& v) { makeScale(v.x(), v.y(), v.z()); }
template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeScale(const Vec3d& v) { makeScale((value_type)v.x(), (value_type)v.y(), (value_type)v.z()); }
template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeScale(value_type x, value_type y, value_type z)
{
    makeIdentity();
    _mat[0][0] = x;
    _mat[1][1] = y;
    _mat[2][2] = z;
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeTranslate(const Vec3f& v) { makeTranslate(v.x(), v.y(), v.z()); }
template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeTranslate(const Vec3d& v) { makeTranslate((value_type)v.x(), (value_type)v.y(), (value_type)v.z()); }
template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeTranslate(value_type x, value_type y, value_type z)
{
    makeIdentity();
    _mat[3][0] = x;
    _mat[3][1] = y;
    _mat[3][2] = z;
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeRotate(const Vec3f& from, const Vec3f& to)
{
    makeRotate(Vec3d(from), Vec3d(to));
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeRotate(const Vec3d& from, const Vec3d& to)
{
    Quat q;
    q.makeRotate(from, to);
    makeRotate(q);
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeRotate(value_type angle, const Vec3f& axis)
{
    makeRotate(angle, axis.x(), axis.y(), axis.z());
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeRotate(value_type angle, const Vec3d& axis)
{
    makeRotate(angle, (value_type)axis.x(), (value_type)axis.y(), (value_type)axis.z());
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeRotate(value_type angle, value_type x, value_type y, value_type z)
{
    Quat q;
    q.makeRotate(angle, x, y, z);
    makeRotate(q);
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeRotate(const Quat& q)
{
    makeIdentity();
    setRotate(q);
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeRotate(value_type angle1, const Vec3f& axis1, value_type angle2, const Vec3f& axis2,
                                              value_type angle3, const Vec3f& axis3)
{
    makeRotate(Quat(angle1, axis1, angle2, axis2, angle3, axis3));
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeRotate(value_type angle1, const Vec3d& axis1, value_type angle2, const Vec3d& axis2,
                                              value_type angle3, const Vec3d& axis3)
{
    makeRotate(Quat(angle1, axis1, angle2, axis2, angle3, axis3));
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::setRotate(const Quat& quat)
{
    // Rotation matrix of a quaternion, written for row vectors (the transpose of the usual
    // column-vector matrix), so that v * M == quat * v. The quaternion is normalised first
    // so a slightly drifted quaternion still gives a pure rotation.
    double len2 = quat.length2();
    double s = (len2 > 0.0) ? 2.0 / len2 : 0.0;
    double x = quat.x(), y = quat.y(), z = quat.z(), w = quat.w();

    double xx = x * x * s, yy = y * y * s, zz = z * z * s;
    double xy = x * y * s, xz = x * z * s, yz = y * z * s;
    double wx = w * x * s, wy = w * y * s, wz = w * z * s;

    _mat[0][0] = (value_type)(1.0 - (yy + zz));
    _mat[0][1] = (value_type)(xy + wz);
    _mat[0][2] = (value_type)(xz - wy);

    _mat[1][0] = (value_type)(xy - wz);
    _mat[1][1] = (value_type)(1.0 - (xx + zz));
    _mat[1][2] = (value_type)(yz + wx);

    _mat[2][0] = (value_type)(xz + wy);
    _mat[2][1] = (value_type)(yz - wx);
    _mat[2][2] = (value_type)(1.0 - (xx + yy));
}

template<class M, class T, class OM, class OT>
Quat MatrixTemplate<M, T, OM, OT>::getRotate() const
{
    Quat q;
    q.set(self());
    return q;
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::setTrans(value_type tx, value_type ty, value_type tz)
{
    _mat[3][0] = tx;
    _mat[3][1] = ty;
    _mat[3][2] = tz;
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::setTrans(const Vec3f& v) { setTrans(v.x(), v.y(), v.z()); }
template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::setTrans(const Vec3d& v) { setTrans((value_type)v.x(), (value_type)v.y(), (value_type)v.z()); }

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::decompose(Vec3f& translation, Quat& rotation, Vec3f& scale, Quat& so) const
{
    Vec3d t, s;
    decompose(t, rotation, s, so);
    translation = Vec3f(t);
    scale = Vec3f(s);
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::decompose(Vec3d& translation, Quat& rotation, Vec3d& scale, Quat& so) const
{
    translation = getTrans();

    Vec3d rows[3];
    for (int r = 0; r < 3; ++r) rows[r].set(_mat[r][0], _mat[r][1], _mat[r][2]);

    // A mirror shows as a negative determinant of the upper 3x3; carry it on x.
    double det = rows[0] * (rows[1] ^ rows[2]);
    scale.set(rows[0].length(), rows[1].length(), rows[2].length());
    if (det < 0.0)
    {
        scale.x() = -scale.x();
        rows[0] = -rows[0];
    }

    M rot;
    for (int r = 0; r < 3; ++r)
    {
        double len = rows[r].length();
        if (len > 0.0) rows[r] /= len;
        rot._mat[r][0] = (value_type)rows[r].x();
        rot._mat[r][1] = (value_type)rows[r].y();
        rot._mat[r][2] = (value_type)rows[r].z();
    }
    rotation = rot.getRotate();
    so = Quat();
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeOrtho(double left, double right, double bottom, double top,
                                             double zNear, double zFar)
{
    if (left == right || bottom == top || zNear == zFar)
    {
        notify(WARN) << "Matrix::makeOrtho(): degenerate volume (left " << left << ", right " << right
                     << ", bottom " << bottom << ", top " << top << ", near " << zNear << ", far " << zFar
                     << "); matrix left unchanged." << std::endl;
        return;
    }
    // Transpose of glOrtho's matrix.
    double tx = -(right + left) / (right - left);
    double ty = -(top + bottom) / (top - bottom);
    double tz = -(zFar + zNear) / (zFar - zNear);
    set((value_type)(2.0 / (right - left)), 0, 0, 0,
        0, (value_type)(2.0 / (top - bottom)), 0, 0,
        0, 0, (value_type)(-2.0 / (zFar - zNear)), 0,
        (value_type)tx, (value_type)ty, (value_type)tz, 1);
}

template<class M, class T, class OM, class OT>
bool MatrixTemplate<M, T, OM, OT>::getOrtho(double& left, double& right, double& bottom, double& top,
                                            double& zNear, double& zFar) const
{
    // An orthographic matrix has a (0, 0, 0, 1) last column and a non-degenerate diagonal.
    if (std::fabs((double)_mat[0][3]) > 1e-6 || std::fabs((double)_mat[1][3]) > 1e-6 ||
        std::fabs((double)_mat[2][3]) > 1e-6 || std::fabs((double)_mat[3][3] - 1.0) > 1e-6)
        return false;
    if (_mat[0][0] == 0 || _mat[1][1] == 0 || _mat[2][2] == 0) return false;

    zNear = ((double)_mat[3][2] + 1.0) / (double)_mat[2][2];
    zFar = ((double)_mat[3][2] - 1.0) / (double)_mat[2][2];
    left = -(1.0 + (double)_mat[3][0]) / (double)_mat[0][0];
    right = (1.0 - (double)_mat[3][0]) / (double)_mat[0][0];
    bottom = -(1.0 + (double)_mat[3][1]) / (double)_mat[1][1];
    top = (1.0 - (double)_mat[3][1]) / (double)_mat[1][1];
    return true;
}

template<class M, class T, class OM, class OT>
bool MatrixTemplate<M, T, OM, OT>::getOrtho(float& left, float& right, float& bottom, float& top,
                                            float& zNear, float& zFar) const
{
    double l, r, b, t, n, f;
    if (!getOrtho(l, r, b, t, n, f)) return false;
    left = (float)l; right = (float)r; bottom = (float)b; top = (float)t;
    zNear = (float)n; zFar = (float)f;
    return true;
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeFrustum(double left, double right, double bottom, double top,
                                               double zNear, double zFar)
{
    // The same conditions under which glFrustum reports GL_INVALID_VALUE, plus NaN.
    if (!(zNear > 0.0) || !(zFar > 0.0) || zNear == zFar || !(left != right) || !(bottom != top))
    {
        notify(WARN) << "Matrix::makeFrustum(): invalid frustum (left " << left << ", right " << right
                     << ", bottom " << bottom << ", top " << top << ", near " << zNear << ", far " << zFar
                     << "); near and far must be positive and distinct; matrix left unchanged." << std::endl;
        return;
    }
    // Transpose of glFrustum's matrix.
    double A = (right + left) / (right - left);
    double B = (top + bottom) / (top - bottom);
    double C = -(zFar + zNear) / (zFar - zNear);
    double D = -2.0 * zFar * zNear / (zFar - zNear);
    set((value_type)(2.0 * zNear / (right - left)), 0, 0, 0,
        0, (value_type)(2.0 * zNear / (top - bottom)), 0, 0,
        (value_type)A, (value_type)B, (value_type)C, -1,
        0, 0, (value_type)D, 0);
}

template<class M, class T, class OM, class OT>
bool MatrixTemplate<M, T, OM, OT>::getFrustum(double& left, double& right, double& bottom, double& top,
                                              double& zNear, double& zFar) const
{
    // A perspective matrix has the last column (0, 0, -1, 0).
    if (std::fabs((double)_mat[0][3]) > 1e-6 || std::fabs((double)_mat[1][3]) > 1e-6 ||
        std::fabs((double)_mat[2][3] + 1.0) > 1e-6 || std::fabs((double)_mat[3][3]) > 1e-6)
        return false;
    if (_mat[0][0] == 0 || _mat[1][1] == 0) return false;

    double m22 = _mat[2][2], m32 = _mat[3][2];
    // m22 = (f+n)/(n-f) and m32 = 2fn/(n-f), so n = m32/(m22-1) and f = m32/(m22+1).
    if (m22 == 1.0 || m22 == -1.0) return false;
    double n = m32 / (m22 - 1.0);
    double f = m32 / (1.0 + m22);

    left = n * ((double)_mat[2][0] - 1.0) / (double)_mat[0][0];
    right = n * (1.0 + (double)_mat[2][0]) / (double)_mat[0][0];
    bottom = n * ((double)_mat[2][1] - 1.0) / (double)_mat[1][1];
    top = n * (1.0 + (double)_mat[2][1]) / (double)_mat[1][1];
    zNear = n;
    zFar = f;
    return true;
}

template<class M, class T, class OM, class OT>
bool MatrixTemplate<M, T, OM, OT>::getFrustum(float& left, float& right, float& bottom, float& top,
                                              float& zNear, float& zFar) const
{
    double l, r, b, t, n, f;
    if (!getFrustum(l, r, b, t, n, f)) return false;
    left = (float)l; right = (float)r; bottom = (float)b; top = (float)t;
    zNear = (float)n; zFar = (float)f;
    return true;
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makePerspective(double fovy, double aspectRatio, double zNear, double zFar)
{
    if (!(fovy > 0.0 && fovy < 180.0) || !(aspectRatio > 0.0))
    {
        notify(WARN) << "Matrix::makePerspective(): invalid field of view " << fovy << " degrees or aspect ratio "
                     << aspectRatio << "; matrix left unchanged." << std::endl;
        return;
    }
    double tan_fovy = std::tan(DegreesToRadians(fovy * 0.5));
    double right = tan_fovy * aspectRatio * zNear;
    double top = tan_fovy * zNear;
    makeFrustum(-right, right, -top, top, zNear, zFar);
}

template<class M, class T, class OM, class OT>
bool MatrixTemplate<M, T, OM, OT>::getPerspective(double& fovy, double& aspectRatio, double& zNear, double& zFar) const
{
    double left, right, bottom, top, n, f;
    if (!getFrustum(left, right, bottom, top, n, f)) return false;
    if (top == bottom || n == 0.0) return false;
    fovy = RadiansToDegrees(std::atan(top / n) - std::atan(bottom / n));
    aspectRatio = (right - left) / (top - bottom);
    zNear = n;
    zFar = f;
    return true;
}

template<class M, class T, class OM, class OT>
bool MatrixTemplate<M, T, OM, OT>::getPerspective(float& fovy, float& aspectRatio, float& zNear, float& zFar) const
{
    double fo, a, n, f;
    if (!getPerspective(fo, a, n, f)) return false;
    fovy = (float)fo; aspectRatio = (float)a; zNear = (float)n; zFar = (float)f;
    return true;
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::makeLookAt(const Vec3d& eye, const Vec3d& center, const Vec3d& up)
{
    Vec3d f(center - eye);
    Vec3d s(f ^ up);
    if (f.length2() == 0.0 || s.length2() == 0.0 || f.isNaN() || s.isNaN())
    {
        notify(WARN) << "Matrix::makeLookAt(): eye (" << eye << ") and center (" << center
                     << ") coincide or up (" << up << ") is parallel to the view direction;"
                     << " matrix left unchanged." << std::endl;
        return;
    }
    f.normalize();
    s.normalize();
    Vec3d u(s ^ f);
    u.normalize();

    // gluLookAt's rotation rows (s, u, -f) become columns here.
    set((value_type)s[0], (value_type)u[0], (value_type)-f[0], 0,
        (value_type)s[1], (value_type)u[1], (value_type)-f[1], 0,
        (value_type)s[2], (value_type)u[2], (value_type)-f[2], 0,
        0, 0, 0, 1);
    preMultTranslate(-eye);
}

template<class M, class T, class OM, class OT>
bool MatrixTemplate<M, T, OM, OT>::getLookAt(Vec3f& eye, Vec3f& center, Vec3f& up, value_type lookDistance) const
{
    Vec3d e, c, u;
    if (!getLookAt(e, c, u, lookDistance)) return false;
    eye = Vec3f(e);
    center = Vec3f(c);
    up = Vec3f(u);
    return true;
}

template<class M, class T, class OM, class OT>
bool MatrixTemplate<M, T, OM, OT>::getLookAt(Vec3d& eye, Vec3d& center, Vec3d& up, value_type lookDistance) const
{
    M inv;
    if (!inv.invert_4x4(self())) return false;

    // The eye is where the view origin comes from; the view's -z and +y axes, taken back
    // through the upper 3x3 (M * v is v times the transpose, the inverse of a rotation),
    // are the look and up directions.
    Vec3d e = Vec3d(0.0, 0.0, 0.0) * inv;
    Vec3d look = transform3x3(self(), Vec3d(0.0, 0.0, -1.0));
    Vec3d u = transform3x3(self(), Vec3d(0.0, 1.0, 0.0));
    look.normalize();
    u.normalize();

    eye = e;
    center = e + look * (double)lookDistance;
    up = u;
    return true;
}

template<class M, class T, class OM, class OT>
bool MatrixTemplate<M, T, OM, OT>::invert(const M& rhs)
{
    // Affine matrices (the common case: transforms) take the cheaper path.
    if (rhs._mat[0][3] == 0 && rhs._mat[1][3] == 0 && rhs._mat[2][3] == 0 && rhs._mat[3][3] == 1)
        return invert_4x3(rhs);
    return invert_4x4(rhs);
}

template<class M, class T, class OM, class OT>
bool MatrixTemplate<M, T, OM, OT>::invert_4x3(const M& rhs)
{
    if (!(rhs._mat[0][3] == 0 && rhs._mat[1][3] == 0 && rhs._mat[2][3] == 0 && rhs._mat[3][3] == 1))
        return invert_4x4(rhs);

    // [R 0; t 1]^-1 = [R^-1 0; -t R^-1 1], with R^-1 from the adjugate.
    double r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = rhs._mat[i][j];
    double t[3] = { (double)rhs._mat[3][0], (double)rhs._mat[3][1], (double)rhs._mat[3][2] };

    double c00 = r[1][1] * r[2][2] - r[1][2] * r[2][1];
    double c01 = r[1][2] * r[2][0] - r[1][0] * r[2][2];
    double c02 = r[1][0] * r[2][1] - r[1][1] * r[2][0];
    double det = r[0][0] * c00 + r[0][1] * c01 + r[0][2] * c02;

    // Scale-aware singularity test: compare the determinant with the product of the row
    // lengths (Hadamard's bound), which is what it would be for orthogonal rows.
    double l0 = std::sqrt(r[0][0] * r[0][0] + r[0][1] * r[0][1] + r[0][2] * r[0][2]);
    double l1 = std::sqrt(r[1][0] * r[1][0] + r[1][1] * r[1][1] + r[1][2] * r[1][2]);
    double l2 = std::sqrt(r[2][0] * r[2][0] + r[2][1] * r[2][1] + r[2][2] * r[2][2]);
    double bound = l0 * l1 * l2;
    if (!(bound > 0.0) || !(std::fabs(det) > bound * 1e-12) || std::isnan(det) ||
        std::isnan(t[0] + t[1] + t[2]))
    {
        notify(WARN) << "Matrix::invert(): singular matrix; result set to identity." << std::endl;
        makeIdentity();
        return false;
    }

    double inv[3][3];
    double invDet = 1.0 / det;
    inv[0][0] = c00 * invDet;
    inv[1][0] = c01 * invDet;
    inv[2][0] = c02 * invDet;
    inv[0][1] = (r[0][2] * r[2][1] - r[0][1] * r[2][2]) * invDet;
    inv[1][1] = (r[0][0] * r[2][2] - r[0][2] * r[2][0]) * invDet;
    inv[2][1] = (r[0][1] * r[2][0] - r[0][0] * r[2][1]) * invDet;
    inv[0][2] = (r[0][1] * r[1][2] - r[0][2] * r[1][1]) * invDet;
    inv[1][2] = (r[0][2] * r[1][0] - r[0][0] * r[1][2]) * invDet;
    inv[2][2] = (r[0][0] * r[1][1] - r[0][1] * r[1][0]) * invDet;

    double it[3];
    for (int j = 0; j < 3; ++j)
        it[j] = -(t[0] * inv[0][j] + t[1] * inv[1][j] + t[2] * inv[2][j]);

    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j) _mat[i][j] = (value_type)inv[i][j];
        _mat[i][3] = 0;
    }
    _mat[3][0] = (value_type)it[0];
    _mat[3][1] = (value_type)it[1];
    _mat[3][2] = (value_type)it[2];
    _mat[3][3] = 1;
    return true;
}

template<class M, class T, class OM, class OT>
bool MatrixTemplate<M, T, OM, OT>::invert_4x4(const M& rhs)
{
    // Gauss-Jordan on [A | I] in double precision, choosing as pivot the entry that is
    // largest relative to its row's original scale (scaled partial pivoting).
    double a[4][8];
    double rowScale[4];
    for (int i = 0; i < 4; ++i)
    {
        rowScale[i] = 0.0;
        for (int j = 0; j < 4; ++j)
        {
            a[i][j] = rhs._mat[i][j];
            a[i][j + 4] = (i == j) ? 1.0 : 0.0;
            double m = std::fabs(a[i][j]);
            if (m > rowScale[i]) rowScale[i] = m;
        }
    }

    bool singular = false;
    for (int col = 0; col < 4 && !singular; ++col)
    {
        int pivot = -1;
        double best = 0.0;
        for (int i = col; i < 4; ++i)
        {
            if (!(rowScale[i] > 0.0)) continue;
            double v = std::fabs(a[i][col]) / rowScale[i];
            if (v > best) { best = v; pivot = i; }
        }
        if (pivot < 0 || !(best > kSingularRatio))
        {
            singular = true;
            break;
        }
        if (pivot != col)
        {
            for (int j = 0; j < 8; ++j) std::swap(a[pivot][j], a[col][j]);
            std::swap(rowScale[pivot], rowScale[col]);
        }
        double invPivot = 1.0 / a[col][col];
        for (int j = 0; j < 8; ++j) a[col][j] *= invPivot;
        for (int i = 0; i < 4; ++i)
        {
            if (i == col) continue;
            double factor = a[i][col];
            if (factor == 0.0) continue;
            for (int j = 0; j < 8; ++j) a[i][j] -= factor * a[col][j];
        }
    }

    if (!singular)
    {
        for (int i = 0; i < 4 && !singular; ++i)
            for (int j = 4; j < 8; ++j)
                if (!std::isfinite(a[i][j])) singular = true;
    }

    if (singular)
    {
        notify(WARN) << "Matrix::invert(): singular matrix; result set to identity." << std::endl;
        makeIdentity();
        return false;
    }

    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) _mat[i][j] = (value_type)a[i][j + 4];
    return true;
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::transpose(const M& rhs)
{
    value_type t[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) t[i][j] = rhs._mat[j][i];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) _mat[i][j] = t[i][j];
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::orthoNormalize(const M& rhs)
{
    Vec3d x(rhs._mat[0][0], rhs._mat[0][1], rhs._mat[0][2]);
    Vec3d y(rhs._mat[1][0], rhs._mat[1][1], rhs._mat[1][2]);
    Vec3d z(rhs._mat[2][0], rhs._mat[2][1], rhs._mat[2][2]);
    x.normalize();
    y = y - x * (x * y);
    y.normalize();
    z = z - x * (x * z) - y * (y * z);
    z.normalize();

    value_type t[4] = { rhs._mat[3][0], rhs._mat[3][1], rhs._mat[3][2], rhs._mat[3][3] };
    value_type c[3] = { rhs._mat[0][3], rhs._mat[1][3], rhs._mat[2][3] };
    const Vec3d* rows[3] = { &x, &y, &z };
    for (int i = 0; i < 3; ++i)
    {
        _mat[i][0] = (value_type)rows[i]->x();
        _mat[i][1] = (value_type)rows[i]->y();
        _mat[i][2] = (value_type)rows[i]->z();
        _mat[i][3] = c[i];
    }
    for (int j = 0; j < 4; ++j) _mat[3][j] = t[j];
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::mult(const M& lhs, const M& rhs)
{
    value_type r[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[i][j] = lhs._mat[i][0] * rhs._mat[0][j] + lhs._mat[i][1] * rhs._mat[1][j] +
                      lhs._mat[i][2] * rhs._mat[2][j] + lhs._mat[i][3] * rhs._mat[3][j];
    // Written through a temporary, so lhs or rhs may be *this.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) _mat[i][j] = r[i][j];
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::preMult(const M& other)
{
    mult(other, self());
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::postMult(const M& other)
{
    mult(self(), other);
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::preMultTranslate(const Vec3d& v)
{
    // T(v) * M: only row 3 changes, by v's combination of rows 0..2.
    for (int j = 0; j < 4; ++j)
        _mat[3][j] += (value_type)(v.x() * _mat[0][j] + v.y() * _mat[1][j] + v.z() * _mat[2][j]);
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::preMultTranslate(const Vec3f& v) { preMultTranslate(Vec3d(v)); }

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::postMultTranslate(const Vec3d& v)
{
    // M * T(v): column j < 3 gains column 3 times v[j].
    for (int i = 0; i < 4; ++i)
    {
        value_type w = _mat[i][3];
        _mat[i][0] += (value_type)(w * v.x());
        _mat[i][1] += (value_type)(w * v.y());
        _mat[i][2] += (value_type)(w * v.z());
    }
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::postMultTranslate(const Vec3f& v) { postMultTranslate(Vec3d(v)); }

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::preMultScale(const Vec3d& v)
{
    // S(v) * M scales the first three rows.
    for (int j = 0; j < 4; ++j)
    {
        _mat[0][j] = (value_type)(_mat[0][j] * v.x());
        _mat[1][j] = (value_type)(_mat[1][j] * v.y());
        _mat[2][j] = (value_type)(_mat[2][j] * v.z());
    }
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::preMultScale(const Vec3f& v) { preMultScale(Vec3d(v)); }

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::postMultScale(const Vec3d& v)
{
    // M * S(v) scales the first three columns.
    for (int i = 0; i < 4; ++i)
    {
        _mat[i][0] = (value_type)(_mat[i][0] * v.x());
        _mat[i][1] = (value_type)(_mat[i][1] * v.y());
        _mat[i][2] = (value_type)(_mat[i][2] * v.z());
    }
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::postMultScale(const Vec3f& v) { postMultScale(Vec3d(v)); }

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::preMultRotate(const Quat& q)
{
    if (q.zeroRotation()) return;
    M r;
    r.makeRotate(q);
    preMult(r);
}

template<class M, class T, class OM, class OT>
void MatrixTemplate<M, T, OM, OT>::postMultRotate(const Quat& q)
{
    if (q.zeroRotation()) return;
    M r;
    r.makeRotate(q);
    postMult(r);
}


// ---- the matrix class being built ----

MATRIX::MATRIX(const OTHER_MATRIX& mat)
{
    set(mat.ptr());
}

MATRIX::MATRIX(value_type a00, value_type a01, value_type a02, value_type a03,
               value_type a10, value_type a11, value_type a12, value_type a13,
               value_type a20, value_type a21, value_type a22, value_type a23,
               value_type a30, value_type a31, value_type a32, value_type a33)
{
    set(a00, a01, a02, a03, a10, a11, a12, a13, a20, a21, a22, a23, a30, a31, a32, a33);
}

MATRIX& MATRIX::operator = (const OTHER_MATRIX& rhs)
{
    set(rhs.ptr());
    return *this;
}

std::ostream& operator << (std::ostream& os, const MATRIX& m)
{
    os << "{" << std::endl;
    for (int row = 0; row < 4; ++row)
    {
        os << "\t";
        for (int col = 0; col < 4; ++col) os << m(row, col) << " ";
        os << std::endl;
    }
    os << "}" << std::endl;
    return os;
}


}
