# Geometry construction: constrained Delaunay triangulation and the immediate-mode scene
# builder.
set(_kiv_delaunay_sources
  ${CMAKE_CURRENT_LIST_DIR}/DelaunaySweep.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DelaunayTriangulator.cpp)
target_sources(kivUtil PRIVATE ${_kiv_delaunay_sources})
# The triangulation's tests are single-precision expressions; fused multiply-adds would
# round them differently from one build to the next.
set_source_files_properties(${_kiv_delaunay_sources} PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
target_sources(kivUtil PRIVATE ${CMAKE_CURRENT_LIST_DIR}/SceneGraphBuilder.cpp)
