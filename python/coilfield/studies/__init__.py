"""What a study computes from fields: regions of interest, points, normal
components and focality (``analyses``), targeting by reciprocity, and the
closed-form sphere field as a reference."""
