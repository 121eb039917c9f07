#version 450
// Multisample resolve (program 7), drawn as a full-screen quad. The colour is the mean of
// the samples; position-and-id and primitive come from one sample of the id that covers
// most samples of the pixel, so picking never returns a blend of two objects.
layout(pixel_center_integer) in vec4 gl_FragCoord;

layout(binding = 0) uniform sampler2DMS colorTex;
layout(binding = 1) uniform sampler2DMS idTex;
layout(binding = 3) uniform sampler2DMS pidTex;
layout(location = 0) uniform int nMultiSample;

layout(location = 0) out vec4 fragColor;
layout(location = 1) out vec4 fragPositionId;
layout(location = 2) out vec4 fragPrimitive;

const int MAX_SAMPLES = 32;

void main()
{
    ivec2 pixel = ivec2(gl_FragCoord.xy);
    // Samples beyond the attachments' own count are undefined; a count the textures do
    // not have is clamped to theirs.
    int n = clamp(min(nMultiSample, textureSamples(colorTex)), 1, MAX_SAMPLES);

    float ids[MAX_SAMPLES];
    int votes[MAX_SAMPLES];
    int firstSample[MAX_SAMPLES];
    int entries = 0;
    int winner = 0;
    vec4 sum = vec4(0.0);
    for (int i = 0; i < n; ++i) {
        sum += texelFetch(colorTex, pixel, i);
        float id = texelFetch(idTex, pixel, i).w;
        int found = -1;
        for (int k = 0; k < entries; ++k) {
            if (ids[k] == id) {
                found = k;
                break;
            }
        }
        if (found < 0) {
            ids[entries] = id;
            votes[entries] = 1;
            firstSample[entries] = i;
            ++entries;
        } else {
            ++votes[found];
            if (votes[found] > votes[winner])
                winner = found;
        }
    }
    fragColor = sum / float(n);
    fragPositionId = texelFetch(idTex, pixel, firstSample[winner]);
    fragPrimitive = texelFetch(pidTex, pixel, firstSample[winner]);
}
