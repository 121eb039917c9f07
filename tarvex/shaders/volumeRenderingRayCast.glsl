#version 450
// Volume ray casting (program 3), one full-screen pass: front-to-back compositing through
// the transfer function, or the first crossing of an iso value, or the first labelled voxel
// of the current mask. Writes the colour, the world point of the first visible sample with
// the volume's id (for picking) and that sample's depth.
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
layout(location = 6) uniform int isoValue = 200;
layout(location = 7) uniform vec4 lightCoeff;
layout(location = 8) uniform vec3 color;
layout(location = 9) uniform ivec3 flags;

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

vec3 shade(vec3 base, vec3 n, vec3 dir)
{
    float d = abs(dot(-dir, n));
    return base * lightCoeff.x + base * lightCoeff.y * d + base * lightCoeff.z * pow(d, lightCoeff.w);
}

void main()
{
    ivec2 pixel = ivec2(gl_FragCoord.xy);
    vec4 front = texelFetch(fronttex, pixel, 0);
    vec4 back = texelFetch(backtex, pixel, 0);
    if (back.a != 1.0)
        discard;
    vec3 start = front.a != 1.0 ? eye : front.xyz;
    vec3 end = back.xyz;
    float len = length(end - start);
    if (len <= 0.0)
        discard;
    vec3 dir = (end - start) / len;
    float stepLength = min(spacing.x, min(spacing.y, spacing.z));
    vec3 extent = vec3(dims) * spacing;
    vec3 o = origin - 0.5 * spacing;

    fragmentColor2 = vec4(0.0);
    gl_FragDepth = 1.0;

    if (flags.x == 1 && flags.y == 0) {
        // Iso surface of an intensity: the first sign change of (I - iso), refined by bisection.
        vec3 t1 = start;
        float i1 = float(texture(tex, (t1 - o) / extent).r);
        for (float s = 0.0; s < len; s += stepLength) {
            vec3 t2 = t1 + stepLength * dir;
            float i2 = float(texture(tex, (t2 - o) / extent).r);
            if ((i1 - float(isoValue)) * (i2 - float(isoValue)) <= 0.0) {
                vec3 a = t1;
                vec3 b = t2;
                float ia = i1;
                while (distance(a, b) > 0.01 * stepLength) {
                    vec3 m = 0.5 * (a + b);
                    float im = float(texture(tex, (m - o) / extent).r);
                    if ((ia - float(isoValue)) * (im - float(isoValue)) <= 0.0) {
                        b = m;
                    } else {
                        a = m;
                        ia = im;
                    }
                }
                vec3 p = 0.5 * (a + b);
                vec3 g = texture(grad, (p - o) / extent).xyz;
                vec3 n = length(g) > 0.0 ? normalize(g) : g;
                fragmentColor = vec4(shade(color, n, dir), 1.0);
                fragmentColor2 = vec4(p, float(id));
                gl_FragDepth = depthOf(p);
                return;
            }
            t1 = t2;
            i1 = i2;
        }
        discard;
    }

    if (flags.x == 1) {
        // Label surface: the first sample inside a labelled voxel.
        for (float s = 0.5 * stepLength; s < len; s += stepLength) {
            vec3 p = start + s * dir;
            vec3 tc = (p - o) / extent;
            int label = texture(mask, tc).r;
            if (label > 0) {
                vec3 g = texture(grad, tc).xyz;
                vec3 n = length(g) > 0.0 ? normalize(g) : g;
                fragmentColor = vec4(shade(labelColorOf(label), n, dir), 1.0);
                fragmentColor2 = vec4(p, float(id));
                gl_FragDepth = depthOf(p);
                return;
            }
        }
        discard;
    }

    // Compositing, the samples jittered along the ray per pixel against wood-grain artefacts.
    vec2 q = mod(gl_FragCoord.xy, 32.0);
    float r = fract(sin(dot(q, vec2(12.9898, 78.233))) * 43758.5453123);
    vec3 jitter = (r * 2.0 - 1.0) * stepLength / 2.0 * dir / extent;
    vec3 acc = vec3(0.0);
    float transmittance = 1.0;
    bool hit = false;
    for (float s = 0.5 * stepLength; s < len; s += stepLength) {
        vec3 p = start + s * dir;
        vec3 tc = (p - o) / extent + jitter;
        if (flags.y == 1 && texture(mask, tc).r == 0)
            continue;
        int intensity = clamp(texture(tex, tc).r, -3000, 3000);
        vec4 rgba = rgba_array[intensity + 3000];
        if (rgba.a <= 0.0)
            continue;
        vec3 c = rgba.rgb;
        vec3 g = texture(grad, tc).xyz;
        if (flags.z == 1 && length(g) > 0.0)
            c = shade(c, normalize(g), dir);
        if (!hit) {
            hit = true;
            fragmentColor2 = vec4(p, float(id));
            gl_FragDepth = depthOf(p);
        }
        acc += rgba.a * c * transmittance;
        transmittance *= 1.0 - rgba.a;
        if (transmittance < 0.01)
            break;
    }
    if (!hit)
        discard;
    fragmentColor = vec4(acc, 1.0);
}
