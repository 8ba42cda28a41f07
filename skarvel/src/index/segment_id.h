// Segment ids are part of the engine's public API; engine code keeps
// including them from here, with the names of a segment's files.
#pragma once

#include <skarvel/segment_id.h>

#include <cstdint>
#include <string>

namespace skarvel {

// The kinds of file a segment has, in this order.
enum class SegmentComponent : uint8_t { Postings, Positions, FastFields, FieldNorms, Terms, Store, Delete };
inline constexpr SegmentComponent kSegmentComponents[] = {
    SegmentComponent::Postings, SegmentComponent::Positions, SegmentComponent::FastFields, SegmentComponent::FieldNorms,
    SegmentComponent::Terms,    SegmentComponent::Store,     SegmentComponent::Delete};

// The component's file name: stem + ".idx" ..., and for the delete file
// stem + "." + delete_opstamp + ".del".
std::string segment_component_path(const SegmentId& id, SegmentComponent component, uint64_t delete_opstamp);

}  // namespace skarvel
