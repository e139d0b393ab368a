# Geometry processing: tessellation, simplification, smoothing, tangent frames, edge
# collection, index narrowing, winding reversal and triangle strips.
target_sources(kivUtil PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ContourOutline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DrawElementTypeSimplifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EdgeCollapse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EdgeCollector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GeometryChecks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ReversePrimitiveFunctor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Simplifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SmoothNormals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SmoothingVisitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TangentFrames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TangentSpaceGenerator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Tessellator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TriStripVisitor.cpp)
