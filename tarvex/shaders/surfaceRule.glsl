#version 450
// The surface update rule of the deformable brain surface, shared by the views' step
// program (vertexDynamic) and the brain stripper's own update program (stripperUpdate): each
// vertex moves by a tangential smoothing term, a curvature-driven normal term and an
// intensity-driven normal term read along the inward normal. The caller's shader declares
// its inputs and outputs and calls surfaceStep; `va` holds `texelsPerVertex` texels a vertex,
// the position first.
layout(location = 0) uniform vec3 pos;             // the surface's position in the world
layout(location = 1) uniform vec3 origin;          // of the volume
layout(location = 2) uniform vec3 spacing;
layout(location = 3) uniform uvec3 dims;
layout(location = 4) uniform ivec4 intensityParam; // t2, t98, t, tm
layout(location = 5) uniform vec4 rbt = vec4(1.0, 8.0, 0.5, 0.0); // alpha, beta, bt, theta
layout(location = 6) uniform ivec2 depthInto = ivec2(20, 20);
layout(location = 7) uniform ivec2 flag = ivec2(0, 0); // outlier test on, outlier value
layout(location = 8) uniform vec2 ab = vec2(1.0, 8.0);

layout(binding = 0) uniform isamplerBuffer nb;   // six neighbour indices a vertex, -1 fills
layout(binding = 1) uniform isampler3D tex;      // the volume, normalised coordinates
layout(binding = 2) uniform sampler3D grad;
layout(binding = 3) uniform samplerBuffer va;    // the vertex array, texelsPerVertex texels a vertex

int sampleVolume(vec3 p, vec3 o)
{
    return texture(tex, (p - o) / (vec3(dims) * spacing)).r;
}

void surfaceStep(vec3 position, vec3 normal, int vertex, int texelsPerVertex, out vec3 newPos, out vec3 newNormal)
{
    vec3 p = position;

    vec3 neighbours[6];
    int n = 0;
    for (int k = 0; k < 6; ++k) {
        int index = texelFetch(nb, 6 * vertex + k).r;
        if (index < 0)
            break;
        neighbours[n++] = texelFetch(va, texelsPerVertex * index).xyz;
    }
    // A vertex without neighbours has no local shape to follow.
    if (n == 0) {
        newPos = p;
        newNormal = normal;
        return;
    }

    vec3 c = vec3(0.0);
    float l = 0.0;
    vec3 normalSum = vec3(0.0);
    for (int i = 0; i < n; ++i) {
        c += neighbours[i];
        l += distance(neighbours[i], p);
        vec3 face = cross(neighbours[i] - p, neighbours[(i + 1) % n] - p);
        // A degenerate fan triangle has no direction to contribute.
        if (dot(face, face) > 0.0)
            normalSum += normalize(face);
    }
    c /= float(n);
    l /= float(n);
    vec3 nrm = dot(normalSum, normalSum) > 0.0 ? normalize(normalSum / float(n)) : normal;

    vec3 s = c - p;
    vec3 sn = dot(s, nrm) * nrm;
    vec3 st = s - sn;
    vec3 u1 = st / 2.0;

    float r = l * l / (2.0 * length(sn) + 1e-9);
    float f2 = 1.0 / (1.0 + exp((r - rbt.y) / rbt.x));
    vec3 u2 = f2 * sn;

    float angle = atan(c.z, c.y);
    int depthLimit = (angle < -0.8 * 3.14 || angle > rbt.w * 3.14) ? depthInto.y : depthInto.x;
    int d = int(float(depthLimit - 1) / (1.0 + exp(-(r - ab.y) / ab.x))) + 1;

    vec3 o = origin - 0.5 * spacing - pos;
    int t2 = intensityParam.x;
    int t = intensityParam.z;
    int tm = intensityParam.w;
    int iMin = tm;
    int iMax = t;
    int atVertex = sampleVolume(p, o);
    for (int i = 0; i <= d; ++i) {
        int v = sampleVolume(p - float(i) * nrm, o);
        iMin = min(iMin, v);
        iMax = max(iMax, v);
    }
    iMin = max(t2, iMin);
    iMax = min(tm, iMax);
    float t1 = float(iMax - t2) * rbt.z + float(t2);
    // Integer intensities: a zero range means the window has collapsed; keep f3 finite.
    float f3 = 2.0 * (float(iMin) - t1) / max(float(iMax - t2), 1.0);
    if (flag.x != 0 && atVertex > flag.y)
        f3 = -f3;
    vec3 u3 = 0.05 * f3 * l * nrm;

    newPos = p + u1 + u2 + u3;
    newNormal = nrm;
}
