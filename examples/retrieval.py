"""Retrieval: load a folder, split, embed, store, retrieve by meaning and by words, then answer.
Needs OPENAI_API_KEY (and OPENAI_BASE_URL for another OpenAI-compatible server)."""
import os, pathlib, zlib
from corvane.embeddings import FunctionEmbeddings, embed_documents_concurrent
from corvane.loaders import DirectoryLoader
from corvane.prompts import ChatPromptTemplate
from corvane.providers import OpenAIChat
from corvane.retrieval import Bm25Index, HybridRetriever, MemoryVectorStore, VectorRetriever
from corvane.splitters import RecursiveCharacterSplitter

def embed(texts):  # a toy embedding of hashed words; use OpenAIEmbeddings for real work
    vectors = [[0.0] * 64 for _ in texts]
    for vector, text in zip(vectors, texts):
        for word in text.lower().split():
            vector[zlib.crc32(word.encode()) % 64] += 1.0
    return vectors

docs = DirectoryLoader(str(pathlib.Path(__file__).parent / "docs")).load()  # [{"content", "id", "metadata"}]
chunks = RecursiveCharacterSplitter(chunk_size=300, chunk_overlap=30).split_documents(docs)
embeddings = FunctionEmbeddings(embed, 64)
store = MemoryVectorStore()
store.add(chunks, embed_documents_concurrent(embeddings, [c["content"] for c in chunks]))
words = Bm25Index()
words.add(chunks)
retriever = HybridRetriever([VectorRetriever(embeddings, store), words])  # fused by reciprocal rank

question = "How does hybrid retrieval combine results?"
hits = retriever.retrieve(question, 2)  # [{"content", "id", "metadata": {"source", "chunk_index", ...}, "score"}]
for hit in hits:
    print(f"{hit['score']:.4f} {pathlib.Path(hit['metadata']['source']).name} #{hit['metadata']['chunk_index']}")
prompt = ChatPromptTemplate.from_messages([
    ("system", "Answer from these notes only:{% for h in hits %}\n- {{ h.content }}{% endfor %}"),
    ("user", "{{ question }}")])
model = OpenAIChat(os.environ["OPENAI_API_KEY"], "gpt-4o-mini", base_url=os.environ.get("OPENAI_BASE_URL"))
reply = model.invoke(prompt.format({"hits": hits, "question": question}).to_messages())
print(reply["text"])  # reply: {"text", "finish_reason", "usage": {"prompt", "completion", ...}, "model"}
