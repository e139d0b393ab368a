# Tests of Delaunay triangulation and the scene builder. The Delaunay test also builds the
# library's sweep source, to compare it with the plain method the test writes out.
kiv_add_test(geometry_delaunay_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/DelaunayTriangulatorTest.cpp
  ${PROJECT_SOURCE_DIR}/src/geometry/DelaunaySweep.cpp)
target_include_directories(geometry_delaunay_test PRIVATE ${PROJECT_SOURCE_DIR}/src/geometry ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_options(geometry_delaunay_test PRIVATE -ffp-contract=off)
kiv_add_test(geometry_scene_builder_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SceneGraphBuilderTest.cpp)
