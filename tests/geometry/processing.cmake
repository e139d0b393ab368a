# Tests of the geometry-processing passes (tessellation, smoothing, tangent frames, edge
# collection, index narrowing, winding reversal). None needs a GL context.
kiv_add_test(geometry_tessellator_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TessellatorTest.cpp)
kiv_add_test(geometry_smoothing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SmoothingVisitorTest.cpp)
kiv_add_test(geometry_tangent_space_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TangentSpaceGeneratorTest.cpp)
kiv_add_test(geometry_edge_collector_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/EdgeCollectorTest.cpp)
kiv_add_test(geometry_index_narrowing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/DrawElementTypeSimplifierTest.cpp)
kiv_add_test(geometry_reverse_primitive_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReversePrimitiveFunctorTest.cpp)
kiv_add_test(geometry_simplifier_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SimplifierTest.cpp)
kiv_add_test(geometry_bad_input_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/GeometryBadInputTest.cpp)
kiv_add_test(geometry_smooth_tangent_fingerprint_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SmoothTangentFingerprintTest.cpp)

# Real meshes (the glmark2 models, Debian glmark2-data), read through Assimp
# (libassimp-dev) in the test only.
find_package(assimp CONFIG QUIET)
if(assimp_FOUND)
  kiv_add_test(geometry_real_mesh_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/RealMeshTest.cpp LIBS assimp::assimp)
  kiv_add_test(geometry_simplifier_real_mesh_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SimplifierRealMeshTest.cpp LIBS assimp::assimp)
else()
  message(STATUS "Assimp not found: geometry_real_mesh_test is not built (install libassimp-dev)")
endif()
kiv_add_test(geometry_tristrip_visitor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TriStripVisitorTest.cpp)
if(assimp_FOUND)
  kiv_add_test(geometry_tristrip_real_mesh_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TriStripVisitorRealMeshTest.cpp
               LIBS assimp::assimp GL)
endif()
