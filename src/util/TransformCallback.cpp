// A node callback that turns a matrix transform about a pivot at a constant rate of
// simulation time. O(1) per call.

#include <kivUtil/TransformCallback>

#include <kiv/FrameStamp>
#include <kiv/MatrixTransform>
#include <kiv/Matrixd>
#include <kiv/NodeVisitor>

namespace kivUtil {

TransformCallback::TransformCallback(const kiv::Vec3f& pivot, const kiv::Vec3f& axis, float angularVelocity)
    : _angularVelocity(angularVelocity), _pivot(pivot), _axis(axis), _previousTraversalNumber(-1), _previousTime(-1.0),
      _pause(false)
{
}

TransformCallback::TransformCallback(const TransformCallback& copy, const kiv::CopyOp& copyop)
    : kiv::NodeCallback(copy, copyop), _angularVelocity(copy._angularVelocity), _pivot(copy._pivot), _axis(copy._axis),
      _previousTraversalNumber(copy._previousTraversalNumber), _previousTime(copy._previousTime), _pause(copy._pause)
{
}

// Turns the node at most once per traversal number, so a node reached through several parents in
// one traversal does not turn several times. A node that is not a MatrixTransform, or a null
// visitor, goes straight to the traversal.
void TransformCallback::operator()(kiv::Node* node, kiv::NodeVisitor* nv)
{
    kiv::MatrixTransform* transform = dynamic_cast<kiv::MatrixTransform*>(node);
    if (nv && transform)
    {
        const kiv::FrameStamp* frameStamp = nv->getFrameStamp();
        if (!frameStamp) return;

        const double time = frameStamp->getSimulationTime();
        const int traversalNumber = static_cast<int>(nv->getTraversalNumber());
        if (!_pause && traversalNumber != _previousTraversalNumber)
        {
            // Angle is rate times elapsed time: 0.5 radians per second over 0.1 seconds gives
            // 0.05.
            const float angle = static_cast<float>(static_cast<double>(_angularVelocity) * (time - _previousTime));
            // Row vectors: move the pivot to the origin, turn, move back.
            const kiv::Matrixd turn = kiv::Matrixd::translate(-_pivot) * kiv::Matrixd::rotate(angle, _axis) *
                                      kiv::Matrixd::translate(_pivot);
            // Multiplied in front of the present matrix, so pivot and axis are in the node's local
            // coordinates.
            transform->preMult(turn);
            _previousTraversalNumber = traversalNumber;
        }
        // Stored while paused too; otherwise the first turn after a pause would make up the whole
        // paused span at once.
        _previousTime = time;
    }
    traverse(node, nv);
}

}
