// Geodetic conversions on an ellipsoid of revolution. Geodetic to geocentric is the closed
// form with the prime-vertical radius N = a / sqrt(1 - e^2 sin^2 lat). The inverse starts
// from Bowring's parametric-latitude estimate and refines it with a few fixed-point steps
// of tan(lat) = (Z + e^2 N sin lat) / p, which converges to below a micrometre for any
// point outside the centre region. The height uses the form p cos(lat) + Z sin(lat) - a^2 / N,
// which stays well conditioned at the poles where p / cos(lat) would divide by zero.

#include <kiv/EllipsoidModel>
#include <kiv/Notify>

#include <cmath>

namespace kiv {

EllipsoidModel::EllipsoidModel(double radiusEquator, double radiusPolar)
    : _radiusEquator(WGS_84_RADIUS_EQUATOR), _radiusPolar(WGS_84_RADIUS_POLAR), _eccentricitySquared(0.0)
{
    setRadiusEquator(radiusEquator);
    setRadiusPolar(radiusPolar);
    computeCoefficients();
}

EllipsoidModel::EllipsoidModel(const EllipsoidModel& et, const CopyOp& copyop)
    : Object(et, copyop), _radiusEquator(et._radiusEquator), _radiusPolar(et._radiusPolar),
      _eccentricitySquared(et._eccentricitySquared)
{
}

EllipsoidModel::~EllipsoidModel()
{
}

void EllipsoidModel::setRadiusEquator(double radius)
{
    if (!(radius > 0.0) || std::isinf(radius))
    {
        notify(WARN) << "EllipsoidModel::setRadiusEquator(): invalid radius " << radius
                     << "; keeping " << _radiusEquator << "." << std::endl;
        return;
    }
    _radiusEquator = radius;
    computeCoefficients();
}

void EllipsoidModel::setRadiusPolar(double radius)
{
    if (!(radius > 0.0) || std::isinf(radius))
    {
        notify(WARN) << "EllipsoidModel::setRadiusPolar(): invalid radius " << radius
                     << "; keeping " << _radiusPolar << "." << std::endl;
        return;
    }
    _radiusPolar = radius;
    computeCoefficients();
}

void EllipsoidModel::computeCoefficients()
{
    double a = _radiusEquator, b = _radiusPolar;
    _eccentricitySquared = 1.0 - (b * b) / (a * a);
}

void EllipsoidModel::convertLatLongHeightToXYZ(double latitude, double longitude, double height,
                                               double& X, double& Y, double& Z) const
{
    double sinLat = std::sin(latitude);
    double cosLat = std::cos(latitude);
    double N = _radiusEquator / std::sqrt(1.0 - _eccentricitySquared * sinLat * sinLat);
    X = (N + height) * cosLat * std::cos(longitude);
    Y = (N + height) * cosLat * std::sin(longitude);
    Z = (N * (1.0 - _eccentricitySquared) + height) * sinLat;
}

void EllipsoidModel::convertXYZToLatLongHeight(double X, double Y, double Z,
                                               double& latitude, double& longitude, double& height) const
{
    const double a = _radiusEquator, b = _radiusPolar;
    const double e2 = _eccentricitySquared;
    double p = std::sqrt(X * X + Y * Y);

    longitude = (p > 0.0) ? std::atan2(Y, X) : 0.0;

    if (p == 0.0 && Z == 0.0)
    {
        latitude = 0.0;
        height = -a;
        return;
    }

    // Bowring's estimate through the parametric latitude theta.
    double eDash2 = (a * a - b * b) / (b * b);
    double theta = std::atan2(Z * a, p * b);
    double sinTheta = std::sin(theta), cosTheta = std::cos(theta);
    double lat = std::atan2(Z + eDash2 * b * sinTheta * sinTheta * sinTheta,
                            p - e2 * a * cosTheta * cosTheta * cosTheta);

    for (int i = 0; i < 4; ++i)
    {
        double s = std::sin(lat);
        double N = a / std::sqrt(1.0 - e2 * s * s);
        lat = std::atan2(Z + e2 * N * s, p);
    }

    double sinLat = std::sin(lat), cosLat = std::cos(lat);
    double N = a / std::sqrt(1.0 - e2 * sinLat * sinLat);
    latitude = lat;
    // Distance along the normal from the ellipsoid surface point to (p, Z).
    height = p * cosLat + Z * sinLat - a * a / N;
}

void EllipsoidModel::computeCoordinateFrame(double latitude, double longitude, Matrixd& localToWorld) const
{
    Vec3d up(std::cos(longitude) * std::cos(latitude), std::sin(longitude) * std::cos(latitude), std::sin(latitude));
    Vec3d east(-std::sin(longitude), std::cos(longitude), 0.0);
    Vec3d north = up ^ east;

    localToWorld.set(east[0], east[1], east[2], 0.0,
                     north[0], north[1], north[2], 0.0,
                     up[0], up[1], up[2], 0.0,
                     0.0, 0.0, 0.0, 1.0);
}

void EllipsoidModel::computeLocalToWorldTransformFromLatLongHeight(double latitude, double longitude, double height,
                                                                   Matrixd& localToWorld) const
{
    double X, Y, Z;
    convertLatLongHeightToXYZ(latitude, longitude, height, X, Y, Z);
    computeCoordinateFrame(latitude, longitude, localToWorld);
    localToWorld.setTrans(X, Y, Z);
}

void EllipsoidModel::computeLocalToWorldTransformFromXYZ(double X, double Y, double Z, Matrixd& localToWorld) const
{
    double latitude, longitude, height;
    convertXYZToLatLongHeight(X, Y, Z, latitude, longitude, height);
    computeCoordinateFrame(latitude, longitude, localToWorld);
    localToWorld.setTrans(X, Y, Z);
}

Vec3d EllipsoidModel::computeLocalUpVector(double X, double Y, double Z) const
{
    double latitude, longitude, height;
    convertXYZToLatLongHeight(X, Y, Z, latitude, longitude, height);
    return Vec3d(std::cos(longitude) * std::cos(latitude), std::sin(longitude) * std::cos(latitude),
                 std::sin(latitude));
}

}
