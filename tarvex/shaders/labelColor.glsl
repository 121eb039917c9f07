#version 450
// Mask label colours, shared by the programs that colour labels. Label L uses entry L - 1
// of the label colour table; a label without an entry (below 1 or above 1200) shows a fixed
// colour instead of reading past the table. The program's own fragment shader defines
// labelColorEntry over its label table block, whatever binding that block has there.
vec4 labelColorEntry(int index);

const int LABEL_COLOR_COUNT = 1200;
const vec3 LABEL_OUT_OF_RANGE = vec3(1.0, 1.0, 1.0);

vec3 labelColorOf(int label)
{
    if (label < 1 || label > LABEL_COLOR_COUNT)
        return LABEL_OUT_OF_RANGE;
    return labelColorEntry(label - 1).rgb;
}
