// The bodies of the header-only libraries, built with the same options as the driver.
#include <cstring>

#define QOI_IMPLEMENTATION
#include <qoi.h>

#define STB_DXT_IMPLEMENTATION
#include <stb/stb_dxt.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
