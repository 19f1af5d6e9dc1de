// The image record beside a termination report ("<report stem>.images.json"): each image's
// whole build id and true extent, which the report's layout cannot carry, in the order of the
// report's Binary Images section. Its bytes are made before the threads stop; the write, right
// after the report, uses plain system calls only.
#pragma once

#include <string>
#include <vector>

#include "platform/images/Images.h"

// {"images":[{"name","path","base","size","buildId"}, ...]} of `images` (with `extents` in the
// same order), ordered by header address as the report orders them.
std::string imageRecordText(const std::vector<platform::LoadedImage>& images,
                            const std::vector<platform::LoadedImageExtent>& extents);

// Gathers the record of the loaded images and reserves what the write needs.
void prepareImageRecord();

// Writes the prepared record beside the report at `reportPath` (its extension replaced by
// ".images.json") under a temporary name, then renames it into place. No allocation, no lock.
// Context: threads stopped.
void writeImageRecordBeside(const char* reportPath);
