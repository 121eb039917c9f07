#version 450
// 2-D image view: grey (red channel repeated) or RGB texels, tinted red where the mask is set.
in vec2 texCoord;
in vec3 fragPosition;

layout(binding = 0) uniform sampler2D tex;
layout(binding = 1) uniform usampler2D mask;
layout(location = 1) uniform int nChannels = 1;
layout(location = 2) uniform int hasMask;

layout(location = 0) out vec4 fragmentColor;

void main()
{
    vec4 texel = texture(tex, texCoord);
    vec3 colour = nChannels == 1 ? vec3(texel.r) : texel.rgb;
    if (hasMask == 1 && texture(mask, texCoord).r > 0u)
        colour = 0.6 * colour + 0.4 * vec3(1.0, 0.0, 0.0);
    fragmentColor = vec4(colour, 1.0);
}
