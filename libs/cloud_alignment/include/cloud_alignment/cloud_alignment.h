// Everything libcloud_alignment exports.
#pragma once

#include "cloud_alignment/CInterpolater.h"
#include "cloud_alignment/CPointCloudRegistrater.h"
#include "cloud_alignment/CSimplePointCloud.h"
#include "cloud_alignment/cresults.h"
#include "cloud_alignment/math.h"
#include "cloud_alignment/nn.h"
#include "cloud_alignment/utils.h"
