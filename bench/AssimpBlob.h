#pragma once
// Assimp post-processes only scenes its importer owns: a scene built in memory goes through
// Assimp's binary format once, and the benchmarks read it back with ReadFileFromMemory.
#include <assimp/Exporter.hpp>
#include <assimp/scene.h>

#include <string>

namespace kivbench {

/// The scene in Assimp's binary format ("assbin"); empty when the export fails. Takes the
/// scene and deletes it.
inline std::string toAssbin(aiScene* built)
{
    std::string blob;
    {
        Assimp::Exporter exporter;
        const aiExportDataBlob* data = exporter.ExportToBlob(built, "assbin");
        if (data) blob.assign(static_cast<const char*>(data->data), data->size);
    }
    delete built;
    return blob;
}

}
