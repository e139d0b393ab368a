# Geometry construction: constrained Delaunay triangulation and the immediate-mode scene
# builder.
set(_kiv_delaunay_sources
  ${CMAKE_CURRENT_LIST_DIR}/DelaunaySweep.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DelaunayTriangulator.cpp)
target_sources(kivUtil PRIVATE ${_kiv_delaunay_sources})
# The triangulation's circle and crossing tests are inexact floating-point expressions;
# fused multiply-adds would round them differently from one build (or -march) to the next.
# The sources are added to kivUtil here, but the property must be set where it is defined.
set_source_files_properties(${_kiv_delaunay_sources} TARGET_DIRECTORY kivUtil PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
target_sources(kivUtil PRIVATE ${CMAKE_CURRENT_LIST_DIR}/SceneGraphBuilder.cpp)
