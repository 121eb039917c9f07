#version 450
// Slice image (program 1): the volume's intensity through window and level as grey; an
// overlay volume turns it into (volume, overlay, 0); mask labels and the thresholding
// preview are tinted 60/40 with their label colour. Output 1 carries the world position
// and the volume's id for picking.
in vec3 fragPosition;
in vec3 texCoord;

layout(location = 1) uniform ivec2 wl = ivec2(2000, 0);
layout(location = 2) uniform uint id;
layout(location = 3) uniform ivec2 maskFlag = ivec2(0, 0);
layout(location = 4) uniform ivec2 wl_overlay = ivec2(2000, 0);
layout(location = 5) uniform int isThresholding;
layout(location = 6) uniform ivec3 thr;
layout(location = 7) uniform dmat4 overlayMatrix;
// Declared for the overlay fusion setting; the colour rule does not use it.
layout(location = 8) uniform float fusionRatio = 0.5;

layout(binding = 0) uniform isampler3D tex;
layout(binding = 1) uniform isampler3D maskTex;
layout(binding = 2) uniform isampler3D overlayTex;

layout(std430, binding = 0) buffer labelColorTable { vec4 labelColor[]; };

layout(location = 0) out vec4 fragmentColor;
layout(location = 1) out vec4 position;

vec3 labelColorOf(int label);
vec4 labelColorEntry(int index)
{
    return labelColor[index];
}

// A window below 1 (a constant volume has 0) would divide by zero: it acts as 1.
float windowed(int v, ivec2 windowLevel)
{
    float w = max(float(windowLevel.x), 1.0);
    return clamp((float(v) + w / 2.0 - float(windowLevel.y)) / w, 0.0, 1.0);
}

void main()
{
    int v = texture(tex, texCoord).r;
    float I = windowed(v, wl);
    vec4 colour = vec4(I, I, I, 1.0);
    if (isThresholding == 1) {
        if (thr.x <= v && v <= thr.y)
            colour.rgb = 0.6 * colour.rgb + 0.4 * labelColorOf(thr.z);
    } else {
        if (maskFlag.x == 1) {
            dvec4 p = overlayMatrix * dvec4(texCoord, 1.0);
            int o = texture(overlayTex, vec3(p.xyz / p.w)).r;
            colour = vec4(I, windowed(o, wl_overlay), 0.0, 1.0);
        }
        if (maskFlag.y == 1) {
            int label = texture(maskTex, texCoord).r;
            if (label > 0)
                colour.rgb = 0.6 * colour.rgb + 0.4 * labelColorOf(label);
        }
    }
    fragmentColor = colour;
    position = vec4(fragPosition, float(id));
}
