#version 450
// Digitally reconstructed radiograph (program 14), one full-screen pass: the attenuation
// integrated along each ray, turned into transmitted intensity, windowed to grey. Rays that
// miss the volume show the unattenuated (or, dark, zero) intensity, so the radiograph covers
// the whole view.
layout(pixel_center_integer) in vec4 gl_FragCoord;

layout(binding = 0) uniform sampler2D fronttex;
layout(binding = 1) uniform sampler2D backtex;
layout(binding = 2) uniform isampler3D tex;
layout(binding = 3) uniform sampler3D grad;
layout(binding = 4) uniform isampler3D mask;

layout(location = 0) uniform vec3 eye;
layout(location = 1) uniform vec3 origin;
layout(location = 2) uniform vec3 spacing;
layout(location = 3) uniform uvec3 dims;
layout(location = 4) uniform dmat4 matrix;
layout(location = 5) uniform uint id;
layout(location = 6) uniform ivec4 someFlags;
layout(location = 7) uniform vec4 param = vec4(1.0, 5e-3, 1000.0, 0.01);
layout(location = 8) uniform vec2 wl = vec2(1.0, 0.5);

layout(std430, binding = 0) buffer transferFunc { vec4 rgba_array[]; };
layout(std430, binding = 1) buffer labelColorTable { vec4 labelColor[]; };

layout(location = 0) out vec4 fragmentColor;
layout(location = 1) out vec4 fragmentColor2;

vec3 labelColorOf(int label);
vec4 labelColorEntry(int index)
{
    return labelColor[index];
}

float depthOf(vec3 p)
{
    dvec4 c = matrix * dvec4(p, 1.0);
    return float((1.0 + c.z / c.w) / 2.0);
}

// The settings panel lets window and scale reach 0; a division by them would fill the view
// with NaN.
const float MIN_DIVISOR = 1e-6;

float windowed(float intensity, float noise)
{
    float w = max(wl.x, MIN_DIVISOR);
    return clamp((intensity + w / 2.0 - wl.y) / w, 0.0, 1.0) + noise;
}

void main()
{
    fragmentColor2 = vec4(0.0);
    gl_FragDepth = 1.0 - 1e-6;
    float hash = fract(sin(dot(gl_FragCoord.xy, vec2(12.9898, 78.233))) * 43758.5453);
    float noise = (hash - 0.5) * 2.0 * param.w;
    float I0 = param.x;
    bool dark = someFlags.y == 1;

    ivec2 pixel = ivec2(gl_FragCoord.xy);
    vec4 front = texelFetch(fronttex, pixel, 0);
    vec4 back = texelFetch(backtex, pixel, 0);
    if (back.a != 1.0) {
        float g = windowed(dark ? 0.0 : I0, noise);
        fragmentColor = vec4(g, g, g, 1.0);
        return;
    }
    vec3 start = front.a != 1.0 ? eye : front.xyz;
    vec3 end = back.xyz;
    float len = length(end - start);
    vec3 dir = len > 0.0 ? (end - start) / len : vec3(0.0);
    float stepLength = min(spacing.x, min(spacing.y, spacing.z));
    vec3 extent = vec3(dims) * spacing;
    vec3 o = origin - 0.5 * spacing;
    vec2 q = mod(gl_FragCoord.xy, 32.0);
    float r = (fract(sin(dot(q, vec2(12.9898, 78.233))) * 43758.5453) - 0.5) * 2.0;
    vec3 jitter = (r * 2.0 - 1.0) * stepLength / 2.0 * dir / extent;
    float scale = param.z >= 0.0 ? max(param.z, MIN_DIVISOR) : min(param.z, -MIN_DIVISOR);
    float muWater = param.y;

    float integral = 0.0;
    bool first = true;
    for (float s = 0.5 * stepLength; s < len; s += stepLength) {
        vec3 p = start + s * dir;
        vec3 tc = (p - o) / extent + jitter;
        if (someFlags.x == 1 && texture(mask, tc).r == 0)
            continue;
        if (first) {
            first = false;
            vec3 shown = p + stepLength * dir;
            fragmentColor2 = vec4(shown, float(id));
            gl_FragDepth = depthOf(shown);
        }
        float mu = float(texture(tex, tc).r) / scale * muWater + muWater;
        integral += -mu * stepLength;
    }
    float I = dark ? (1.0 - exp(integral)) * I0 : exp(integral) * I0;
    float g = windowed(I, noise);
    fragmentColor = vec4(g, g, g, 1.0);
}
