// Geodetic conversions on the WGS-84 ellipsoid.

#include <kiv/EllipsoidModel>
#include <kiv/ref_ptr>

#include "MathTestUtil.h"
#include "NotifyCapture.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kiv;

// Angles are in radians, latitude first. Latitude 0 and longitude 0 lie on the +x axis, longitude
// 90 degrees on +y, and the north pole on +z.
TEST(EllipsoidModel, KnownPoints)
{
    ref_ptr<EllipsoidModel> em = new EllipsoidModel;
    EXPECT_TRUE(em->isWGS84());
    double X, Y, Z;
    em->convertLatLongHeightToXYZ(0.0, 0.0, 0.0, X, Y, Z);
    EXPECT_NEAR(X, WGS_84_RADIUS_EQUATOR, 1e-6);
    EXPECT_NEAR(Y, 0.0, 1e-6);
    EXPECT_NEAR(Z, 0.0, 1e-6);

    em->convertLatLongHeightToXYZ(PI_2, 0.0, 100.0, X, Y, Z);
    EXPECT_NEAR(Z, WGS_84_RADIUS_POLAR + 100.0, 1e-6);
    // Compared with a tolerance because PI_2 is rounded, so its cosine is not exactly zero.
    EXPECT_NEAR(X, 0.0, 1e-6);

    em->convertLatLongHeightToXYZ(0.0, PI_2, 10.0, X, Y, Z);
    EXPECT_NEAR(Y, WGS_84_RADIUS_EQUATOR + 10.0, 1e-6);

    double lat, lon, h;
    // A point on the polar axis has no defined longitude, so only latitude and height are checked.
    em->convertXYZToLatLongHeight(0.0, 0.0, -(WGS_84_RADIUS_POLAR + 250.0), lat, lon, h);
    EXPECT_NEAR(lat, -PI_2, 1e-12);
    EXPECT_NEAR(h, 250.0, 1e-6);
    // The centre has no direction at all. The conversion must still give a defined answer:
    // latitude 0 and a height of one equatorial radius below the surface.
    em->convertXYZToLatLongHeight(0.0, 0.0, 0.0, lat, lon, h);
    EXPECT_EQ(lat, 0.0);
    EXPECT_NEAR(h, -WGS_84_RADIUS_EQUATOR, 1e-6);
}

TEST(EllipsoidModel, RoundTripsGeodeticCoordinates)
{
    ref_ptr<EllipsoidModel> em = new EllipsoidModel;
    struct Case
    {
        double latDeg, lonDeg, height;
    };
    // Includes places close to the pole and to the 180 degree meridian, a point below the surface
    // and one far above it, where an inexact inverse would show first.
    const Case cases[] = {
        { 0, 0, 0 }, { 45, 45, 1000 }, { -33.9, 151.2, 58 }, { 89.999, -120, 3000 },
        { 60, 179.9, -400 }, { -80, -10, 400000 }, { 10, 20, 36000000 },
    };
    for (const Case& c : cases)
    {
        double X, Y, Z;
        em->convertLatLongHeightToXYZ(inDegrees(c.latDeg), inDegrees(c.lonDeg), c.height, X, Y, Z);
        double lat, lon, h;
        em->convertXYZToLatLongHeight(X, Y, Z, lat, lon, h);
        // The angle tolerance is in radians, the height tolerance in the unit of the radii.
        EXPECT_NEAR(lat, inDegrees(c.latDeg), 1e-11) << c.latDeg;
        EXPECT_NEAR(lon, inDegrees(c.lonDeg), 1e-11) << c.lonDeg;
        EXPECT_NEAR(h, c.height, 1e-5) << c.height;

        // Moving along the computed up vector changes the height by the same amount.
        Vec3d up = em->computeLocalUpVector(X, Y, Z);
        // Must have unit length, or the step of 50 below would not be a height change of 50.
        EXPECT_NEAR(up.length(), 1.0, 1e-12);
        em->convertXYZToLatLongHeight(X + up.x() * 50, Y + up.y() * 50, Z + up.z() * 50, lat, lon, h);
        EXPECT_NEAR(h, c.height + 50, 1e-5);
    }
}

TEST(EllipsoidModel, LocalFrameIsEastNorthUp)
{
    ref_ptr<EllipsoidModel> em = new EllipsoidModel;
    Matrixd frame;
    em->computeLocalToWorldTransformFromLatLongHeight(0.0, 0.0, 0.0, frame);
    // At (0, 0) east is +y, north +z, up +x.
    EXPECT_TRUE(kivtest::near3(Matrixd::transform3x3(Vec3d(1, 0, 0), frame), Vec3d(0, 1, 0), 1e-15));
    EXPECT_TRUE(kivtest::near3(Matrixd::transform3x3(Vec3d(0, 1, 0), frame), Vec3d(0, 0, 1), 1e-15));
    EXPECT_TRUE(kivtest::near3(Matrixd::transform3x3(Vec3d(0, 0, 1), frame), Vec3d(1, 0, 0), 1e-15));
    // The full product adds the origin as well: a local point 10 up ends at the equatorial radius
    // plus 10 on x.
    EXPECT_TRUE(kivtest::near3(Vec3d(0, 0, 10) * frame, Vec3d(WGS_84_RADIUS_EQUATOR + 10, 0, 0), 1e-6));

    kivtest::NotifyCapture capture;
    // A negative radius must be refused with one warning, and the old value must stay.
    em->setRadiusPolar(-5);
    EXPECT_EQ(em->getRadiusPolar(), WGS_84_RADIUS_POLAR);
    EXPECT_EQ(capture.count(WARN, "setRadiusPolar"), 1);

    // With equal radii, latitude is simply the angle to the point. (0, 600, 800) has length 1000,
    // so its height is 0, and with x = 0 and y positive its longitude is 90 degrees.
    ref_ptr<EllipsoidModel> sphere = new EllipsoidModel(1000.0, 1000.0);
    EXPECT_FALSE(sphere->isWGS84());
    double lat, lon, h;
    sphere->convertXYZToLatLongHeight(0, 600, 800, lat, lon, h);
    EXPECT_NEAR(h, 0.0, 1e-9);
    EXPECT_NEAR(lat, std::atan2(800.0, 600.0), 1e-12);
    EXPECT_NEAR(lon, PI_2, 1e-12);
}
