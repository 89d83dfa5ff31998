// The tag-reader program Ferndex-ReadTags (see scanner/readtags/TagReaderProgram.h).
#include "scanner/readtags/TagReaderProgram.h"

int main(int argc, char** argv)
{
    return RunTagReaderProgram(argc, argv, ReadTagsForRequest);
}
